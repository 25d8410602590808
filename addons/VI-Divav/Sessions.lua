-- Raid and dungeon visits: one session from entering an instance to leaving it, with the
-- instance, the group and every boss encounter (start and end by the computer's and the game
-- server's clocks, result, group size, who was there). The app uses the encounter times to
-- match the bosses in the combat log. Damage-meter figures and loot are not recorded.
local _, KV = ...

local MAX_SESSIONS = 20
local current -- the open session, or nil outside an instance
local pulling -- the encounter under way

local function roster()
  local members, names = {}, {}
  for i = 1, GetNumGroupMembers() do
    local name, _, subgroup, level, _, classFile = GetRaidRosterInfo(i)
    if name then
      members[name] = { class = classFile, level = level, subgroup = subgroup, lastSeen = time() }
      names[#names + 1] = name
    end
  end
  return members, names
end

local function closeSession()
  if not current then return end
  current.endedAt = time()
  current.serverEndedAt = GetServerTime()
  current = nil
  pulling = nil
end

local function openSession()
  local name, kind, difficultyID, difficultyName, maxPlayers, _, _, instanceID = GetInstanceInfo()
  local key, player, realm = KV.charKey()
  local sessions = KV.db.sessions
  current = {
    id = string.format("%s-%d-%d", key, instanceID or 0, time()),
    char = player,
    realm = realm,
    guild = (GetGuildInfo("player")),
    instance = {
      name = name,
      type = kind,
      difficultyID = difficultyID,
      difficultyName = difficultyName,
      maxPlayers = maxPlayers,
      instanceID = instanceID,
    },
    startedAt = time(),
    serverStartedAt = GetServerTime(),
    members = (roster()),
    encounters = {},
  }
  sessions[#sessions + 1] = current
  while #sessions > MAX_SESSIONS do table.remove(sessions, 1) end
end

KV.on("PLAYER_ENTERING_WORLD", function()
  local inside, kind = IsInInstance()
  local entered = inside and (kind == "raid" or kind == "party")
  local _, _, _, _, _, _, _, instanceID = GetInstanceInfo()
  if current and (not entered or current.instance.instanceID ~= instanceID) then closeSession() end
  if entered and not current then openSession() end
end)

KV.on("GROUP_ROSTER_UPDATE", function()
  if not current then return end
  local members = roster()
  for name, m in pairs(members) do
    local known = current.members[name]
    if known then known.lastSeen = m.lastSeen else current.members[name] = m end
  end
end)

KV.on("ENCOUNTER_START", function(encounterID, name, difficultyID, groupSize)
  if not current then return end
  local _, names = roster()
  pulling = {
    encounterID = encounterID,
    name = name,
    difficultyID = difficultyID,
    groupSize = groupSize,
    startedAt = time(),
    serverStartedAt = GetServerTime(),
    clock = GetTime(),
    roster = names,
    combatLog = LoggingCombat and LoggingCombat() or false,
  }
  current.encounters[#current.encounters + 1] = pulling
end)

KV.on("ENCOUNTER_END", function(encounterID, _, _, _, success)
  if not pulling or pulling.encounterID ~= encounterID then return end
  pulling.serverEndedAt = GetServerTime()
  pulling.duration = GetTime() - pulling.clock
  pulling.clock = nil
  pulling.success = success == 1
  pulling.bossKill = success == 1
  pulling = nil
end)

KV.on("PLAYER_LOGOUT", function()
  -- Logging out inside an instance ends its session.
  closeSession()
end)
