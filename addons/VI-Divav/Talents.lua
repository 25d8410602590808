-- Talents: every tree with its points and rank digits, and per talent group the learned talents
-- as "node:rank" pairs with the order in which the points went in (seen as they are learned,
-- so only from the addon's first login on). A talent's node id is its tree number times 100
-- plus its place in the tree; the talent plans that the app writes into Plans.lua use the same
-- ids, and /divav plans shows how far each plan is learned.
local _, KV = ...

local MAX_ORDER = 80

local function nodeId(tab, index) return tab * 100 + index end

local function groupCount()
  return GetNumTalentGroups and GetNumTalentGroups() or 1
end

local function activeGroup()
  return GetActiveTalentGroup and GetActiveTalentGroup() or 1
end

-- Rank of every talent of one group, by node id, and the points spent in it.
local function ranks(group)
  local out, points = {}, 0
  for tab = 1, GetNumTalentTabs() do
    for index = 1, GetNumTalents(tab) do
      local _, _, _, _, rank = GetTalentInfo(tab, index, false, false, group)
      rank = rank or 0
      out[nodeId(tab, index)] = rank
      points = points + rank
    end
  end
  return out, points
end

-- The client answers either (name, icon, points, file) or (id, name, description, icon, points).
local function tabInfo(tab)
  local a, b, c, d, e = GetTalentTabInfo(tab)
  if type(a) == "number" then return b, e, a end
  return a, c, nil
end

local function sortedIds(r)
  local ids = {}
  for id, rank in pairs(r) do
    if rank > 0 then ids[#ids + 1] = id end
  end
  table.sort(ids)
  return ids
end

local function nodesText(r)
  local parts = {}
  for _, id in ipairs(sortedIds(r)) do parts[#parts + 1] = id .. ":" .. r[id] end
  return table.concat(parts, ",")
end

-- A learning order without history: the learned talents in tree order, one entry per point.
local function plainOrder(r)
  local order = {}
  for _, id in ipairs(sortedIds(r)) do
    for _ = 1, r[id] do
      if #order < MAX_ORDER then order[#order + 1] = id end
    end
  end
  return order
end

local seen -- ranks of the active group when last looked at

function KV.recordTalents()
  local c = KV.char()
  c.talentOrder = c.talentOrder or {}
  local trees, best, bestPoints = {}, nil, -1
  for tab = 1, GetNumTalentTabs() do
    local name, points, id = tabInfo(tab)
    local digits = {}
    for index = 1, GetNumTalents(tab) do
      local _, _, _, _, rank = GetTalentInfo(tab, index)
      digits[#digits + 1] = tostring(rank or 0)
    end
    trees[tab] = { name = name, points = points, ranks = table.concat(digits), id = id }
    if (points or 0) > bestPoints then best, bestPoints = tab, points or 0 end
  end
  local groups = {}
  local active = activeGroup()
  for group = 1, groupCount() do
    local r, points = ranks(group)
    local order = c.talentOrder[group]
    if not order or (#order == 0 and points > 0) then
      order = plainOrder(r)
      c.talentOrder[group] = order
    end
    local unspent = nil
    if group == active and UnitCharacterPoints then unspent = UnitCharacterPoints("player") end
    groups[#groups + 1] = {
      group = group,
      nodes = nodesText(r),
      order = table.concat(order, ","),
      points = points,
      unspent = unspent,
    }
  end
  c.talents = {
    specIndex = best,
    specName = best and trees[best].name,
    treeID = best and trees[best].id,
    activeGroup = active,
    trees = trees,
    groups = groups,
  }
end

-- A point went in or came out: new points join the order; fewer points (a reset) start it over.
local function pointsChanged()
  local c = KV.char()
  local group = activeGroup()
  local now, total = ranks(group)
  c.talentOrder = c.talentOrder or {}
  local order = c.talentOrder[group] or {}
  local before = 0
  for _, rank in pairs(seen or {}) do before = before + rank end
  if not seen or total < before then
    order = plainOrder(now)
  else
    for _, id in ipairs(sortedIds(now)) do
      for _ = (seen[id] or 0) + 1, now[id] do
        if #order < MAX_ORDER then order[#order + 1] = id end
      end
    end
  end
  c.talentOrder[group] = order
  seen = now
  KV.recordTalents()
end

KV.on("PLAYER_LOGIN", function()
  seen = ranks(activeGroup())
  KV.recordTalents()
end)
KV.on("CHARACTER_POINTS_CHANGED", pointsChanged)
KV.on("ACTIVE_TALENT_GROUP_CHANGED", function()
  seen = ranks(activeGroup())
  KV.recordTalents()
end)
KV.on("PLAYER_LOGOUT", KV.recordTalents)

-- One line per plan of this character in Plans.lua: how many of its points are learned (a
-- node listed twice needs rank 2 for its second point) and the talent it asks for next.
function KV.planLines()
  local lines = {}
  local chars = KV.plans and KV.plans.chars or {}
  local mine = chars[(UnitName("player") or ""):lower()]
  if not mine then return lines end
  for _, plan in ipairs(mine.plans or {}) do
    local r = ranks(plan.group)
    local used, learned, nextId = {}, 0, nil
    for _, id in ipairs(plan.nodes or {}) do
      used[id] = (used[id] or 0) + 1
      if (r[id] or 0) >= used[id] then
        learned = learned + 1
      elseif not nextId then
        nextId = id
      end
    end
    local line = string.format("%s (spec %d, level %d): %d/%d points learned", plan.name, plan.group, plan.level,
      learned, #(plan.nodes or {}))
    if nextId then
      local name = GetTalentInfo(math.floor(nextId / 100), nextId % 100, false, false, plan.group)
      line = line .. ", next: " .. (name or ("talent " .. nextId))
    end
    lines[#lines + 1] = line
  end
  return lines
end
