-- /dodov: the splits of this character, newest first, and the time at the current level.
local _, VA = ...

local SHOWN = 5

local function show(all)
  local levels = {}
  for level, s in pairs(VA.db.splits) do
    if type(level) == "number" and type(s) == "table" then levels[#levels + 1] = level end
  end
  table.sort(levels, function(a, b) return a > b end)
  if #levels == 0 then VA.say("no level timed yet.") end
  for i, level in ipairs(levels) do
    if not all and i > SHOWN then break end
    local s = VA.db.splits[level]
    VA.say(string.format("level %d: %s (%s played in all)", level, VA.duration(s.played), VA.duration(s.total)))
  end
  local _, atLevel = VA.playedNow()
  if atLevel then VA.say(string.format("level %d so far: %s", UnitLevel("player"), VA.duration(atLevel))) end
end

SLASH_VADODOV1 = "/dodov"
SlashCmdList.VADODOV = function(text)
  show((text or ""):lower():match("^%s*all") ~= nil)
end
