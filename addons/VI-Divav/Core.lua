-- VI-Divav keeps one account-wide table, KorvaneDB, that the Korvane app reads from the
-- account's SavedVariables folder. This file owns the table, the event frame every other file
-- hooks into, and the keys under which a character's records are kept.
local ADDON, KV = ...

-- The one table layout the app reads; a table of another layout is started afresh.
KV.SCHEMA = 2
-- Used only when the client cannot read the .toc's own Version line.
KV.VERSION = "0.5.0"

local handlers = {}
local frame = CreateFrame("Frame")

-- Every file registers its handlers here; they run in the order the files are loaded.
function KV.on(event, fn)
  local list = handlers[event]
  if not list then
    list = {}
    handlers[event] = list
    frame:RegisterEvent(event)
  end
  list[#list + 1] = fn
end

frame:SetScript("OnEvent", function(_, event, ...)
  -- Nothing can be recorded before the saved table is there.
  if not KV.db and event ~= "ADDON_LOADED" then return end
  local list = handlers[event]
  for i = 1, #list do list[i](...) end
end)

local function metadata(field)
  local get = (C_AddOns and C_AddOns.GetAddOnMetadata) or GetAddOnMetadata
  return get and get(ADDON, field)
end

function KV.say(text)
  print("|cff66bbffVI-Divav|r: " .. text)
end

-- "Name-Realm" with the realm's blanks removed: the key the app also makes from the character's
-- folder names, so its levelling and character data meet.
function KV.charKey()
  local name = UnitName("player")
  local realm = GetRealmName()
  return name .. "-" .. (realm:gsub(" ", "")), name, realm
end

-- The public record of the character logged in (chars), created on first use.
function KV.char()
  local key, name, realm = KV.charKey()
  local c = KV.db.chars[key]
  if not c then
    c = { name = name, realm = realm }
    KV.db.chars[key] = c
  end
  return c
end

-- The private record (money, bags, bank, mail), which the app encrypts unless the user shares it.
function KV.private()
  local key = KV.charKey()
  local p = KV.db.private[key]
  if not p then
    p = {}
    KV.db.private[key] = p
  end
  return p
end

-- The game's and the addon's versions travel with every upload; the two save times let the app
-- tell how far the game server's clock is from the computer's.
function KV.stampClient()
  local version, build, _, interface = GetBuildInfo()
  KV.db.client = {
    version = version,
    build = build,
    interface = interface,
    project = WOW_PROJECT_ID,
    savedAt = time(),
    serverSavedAt = GetServerTime(),
  }
end

KV.on("ADDON_LOADED", function(name)
  if name ~= ADDON then return end
  local db = KorvaneDB
  if type(db) ~= "table" or db.schema ~= KV.SCHEMA then
    db = { schema = KV.SCHEMA }
    KorvaneDB = db
  end
  db.addonVersion = metadata("Version") or KV.VERSION
  db.chars = db.chars or {}
  db.private = db.private or {}
  db.sessions = db.sessions or {}
  db.options = db.options or {}
  KV.db = db
end)

KV.on("PLAYER_LOGIN", KV.stampClient)
KV.on("PLAYER_LOGOUT", KV.stampClient)
