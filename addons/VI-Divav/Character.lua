-- Who the character is: identity, level, guild, item levels, equipped gear, professions and
-- raid attunements, kept in KorvaneDB.chars under the character's key.
local _, KV = ...

-- Quests whose completion opens a raid: Molten Core, Onyxia's Lair (Horde and Alliance),
-- Blackwing Lair and Naxxramas (by reputation step).
local ATTUNEMENTS = { 7848, 6602, 6502, 7761, 9121, 9122, 9123 }
local FIRST_SLOT, LAST_SLOT = 1, 19

-- The item text of a link: "id:enchant:...", the part between "item:" and the next "|".
function KV.itemString(link)
  return type(link) == "string" and link:match("item:([^|]+)") or nil
end

local function questDone(id)
  if C_QuestLog and C_QuestLog.IsQuestFlaggedCompleted then return C_QuestLog.IsQuestFlaggedCompleted(id) == true end
  if IsQuestFlaggedCompleted then return IsQuestFlaggedCompleted(id) == true end
  return false
end

local function gear()
  local list = {}
  for slot = FIRST_SLOT, LAST_SLOT do
    list[slot] = KV.itemString(GetInventoryItemLink("player", slot))
  end
  return list
end

-- Professions by the client's own list when it has one, else from the skill lines that stand
-- under the professions and secondary skills headers (a collapsed header hides its lines).
local function professions()
  local list = {}
  if GetProfessions and GetProfessionInfo then
    local p1, p2, arch, fish, cook = GetProfessions()
    local slots = { { p1, "primary" }, { p2, "primary" }, { arch, "secondary" }, { fish, "secondary" }, { cook, "secondary" } }
    for _, s in ipairs(slots) do
      if s[1] then
        local name, _, rank, max = GetProfessionInfo(s[1])
        list[#list + 1] = { name = name, rank = rank, max = max, cat = s[2] }
      end
    end
    return list
  end
  local primary = TRADE_SKILLS or "Professions"
  local secondary = SECONDARY_SKILLS or "Secondary Skills"
  local cat
  for i = 1, GetNumSkillLines() do
    local name, header, _, rank, _, _, max = GetSkillLineInfo(i)
    if header then
      cat = (name == primary and "primary") or (name == secondary and "secondary") or nil
    elseif cat and name then
      list[#list + 1] = { name = name, rank = rank, max = max, cat = cat }
    end
  end
  return list
end

-- `level` is given on a level-up, when UnitLevel may still answer the old level.
function KV.recordCharacter(level)
  local c = KV.char()
  local _, classFile = UnitClass("player")
  local _, raceFile = UnitRace("player")
  c.class = classFile
  c.race = raceFile
  c.sex = UnitSex("player")
  c.level = level or UnitLevel("player")
  c.faction = UnitFactionGroup("player")
  local guild, rank, rankIndex = GetGuildInfo("player")
  c.guild, c.guildRank, c.guildRankIndex = guild, rank, rankIndex
  if GetAverageItemLevel then
    c.avgItemLevel, c.equippedItemLevel = GetAverageItemLevel()
  end
  c.gear = gear()
  c.professions = professions()
  local att = {}
  for _, id in ipairs(ATTUNEMENTS) do att[id] = questDone(id) end
  c.attunements = att
  c.updatedAt = time()
  c.serverUpdatedAt = GetServerTime()
end

KV.on("PLAYER_LOGIN", function() KV.recordCharacter() end)
KV.on("PLAYER_LEVEL_UP", function(level) KV.recordCharacter(level) end)
KV.on("PLAYER_EQUIPMENT_CHANGED", function() KV.recordCharacter() end)
KV.on("PLAYER_GUILD_UPDATE", function() KV.recordCharacter() end)
KV.on("SKILL_LINES_CHANGED", function() KV.recordCharacter() end)
KV.on("PLAYER_LOGOUT", function() KV.recordCharacter() end)
