-- Splits: when a level is gained, the level just finished gets its split in TarnwickDB.splits,
-- keyed by that level: played (seconds played at that level), total (total played seconds at
-- the level-up) and t (the computer's time of the level-up). Other files add to a split
-- through VA.onSplit before it is stored.
local ADDON, VA = ...

VA.splitHooks = {}

function VA.onSplit(fn)
  VA.splitHooks[#VA.splitHooks + 1] = fn
end

local frame = CreateFrame("Frame")
local handlers = {}

function VA.on(event, fn)
  if not handlers[event] then
    handlers[event] = {}
    frame:RegisterEvent(event)
  end
  table.insert(handlers[event], fn)
end

frame:SetScript("OnEvent", function(_, event, ...)
  if not VA.db and event ~= "ADDON_LOADED" then return end
  for _, fn in ipairs(handlers[event]) do fn(...) end
end)

VA.on("ADDON_LOADED", function(name)
  if name ~= ADDON then return end
  if type(TarnwickDB) ~= "table" then TarnwickDB = {} end
  if type(TarnwickDB.splits) ~= "table" then TarnwickDB.splits = {} end
  if type(KVSpeedAccountDB) ~= "table" then KVSpeedAccountDB = {} end
  if type(KVSpeedAccountDB.best) ~= "table" then KVSpeedAccountDB.best = {} end
  VA.db = TarnwickDB
  VA.account = KVSpeedAccountDB
end)

local function remember()
  VA.db.name = UnitName("player")
  VA.db.realm = GetRealmName()
  VA.db.level = UnitLevel("player")
end

VA.on("PLAYER_LOGIN", function()
  remember()
  RequestTimePlayed()
end)

VA.on("TIME_PLAYED_MSG", function(total, thisLevel)
  VA.setPlayed(total, thisLevel)
end)

VA.on("PLAYER_LEVEL_UP", function(newLevel)
  local finished = newLevel - 1
  local total, atLevel = VA.playedNow()
  VA.startLevel()
  remember()
  VA.db.level = newLevel
  -- Before the first played-time answer the level's time is unknown: no split rather than a wrong one.
  if not total or finished < VA.FIRST_LEVEL or finished > VA.LAST_LEVEL then return end
  local split = { played = math.floor(atLevel), total = math.floor(total), t = time() }
  for _, fn in ipairs(VA.splitHooks) do fn(split, finished) end
  VA.db.splits[finished] = split
end)

VA.on("PLAYER_LOGOUT", remember)
