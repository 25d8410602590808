-- Pulls and kills of the level under way: a pull is each time the character enters combat, a
-- kill each experience gain from a kill. Both go into the level's split when it ends.
local _, VA = ...

-- The game's own text of the experience message of a kill ("%s dies, you gain %d experience."),
-- turned into a pattern, so kills are told from quest and exploration experience in any language.
local function patternOf(format)
  local p = format:gsub("[%(%)%.%+%-%*%?%[%]%^%$]", "%%%0")
  p = p:gsub("%%s", "(.+)"):gsub("%%d", "(%%d+)")
  return "^" .. p
end
local KILL = patternOf(COMBATLOG_XPGAIN_FIRSTPERSON or "%s dies, you gain %d experience.")

local function counts()
  local c = VA.db.current
  if type(c) ~= "table" or c.level ~= UnitLevel("player") then
    c = { level = UnitLevel("player"), pulls = 0, kills = 0 }
    VA.db.current = c
  end
  return c
end

VA.on("PLAYER_REGEN_DISABLED", function()
  local c = counts()
  c.pulls = c.pulls + 1
end)

VA.on("CHAT_MSG_COMBAT_XP_GAIN", function(text)
  if type(text) == "string" and text:find(KILL) then
    local c = counts()
    c.kills = c.kills + 1
  end
end)

VA.onSplit(function(split, level)
  local c = VA.db.current
  if type(c) == "table" and c.level == level then
    split.pulls, split.kills = c.pulls, c.kills
  end
  VA.db.current = nil
end)
