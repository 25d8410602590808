-- How the character looks: race and sex, whether helm and cloak are shown, the appearance of
-- each equipped slot where the client has a wardrobe, and the barber shop's choices, captured
-- when the barber shop opens (the only time the client lists them).
local _, KV = ...

local HEAD, BACK = 1, 15
local MAX_OPTIONS = 40

local function hex(colour)
  if type(colour) ~= "table" or not colour.r then return nil end
  local function byte(v) return math.floor(math.max(0, math.min(1, v)) * 255 + 0.5) end
  return string.format("%02x%02x%02x", byte(colour.r), byte(colour.g), byte(colour.b))
end

local function appearance()
  local list = {}
  local wardrobe = C_TransmogCollection and C_TransmogCollection.GetItemInfo
  for slot = 1, 19 do
    local link = GetInventoryItemLink("player", slot)
    if link and wardrobe then
      local visual, source = wardrobe(link)
      list[#list + 1] = {
        slot = slot,
        visual = visual,
        source = source,
        hidden = (slot == HEAD and not ShowingHelm()) or (slot == BACK and not ShowingCloak()),
      }
    end
  end
  return list
end

function KV.recordLook()
  local c = KV.char()
  local look = c.look or {}
  local _, _, raceId = UnitRace("player")
  look.raceId = raceId
  look.sex = UnitSex("player")
  look.hidden = { helm = not ShowingHelm(), cloak = not ShowingCloak() }
  look.appearance = appearance()
  c.look = look
end

-- The choice the character has now in every barber shop option.
function KV.recordCustomisation()
  if not (C_BarberShop and C_BarberShop.GetAvailableCustomizations) then return end
  local options = {}
  for _, category in ipairs(C_BarberShop.GetAvailableCustomizations() or {}) do
    for _, option in ipairs(category.options or {}) do
      local choice = option.choices and option.choices[option.currentChoiceIndex or 0]
      if choice and #options < MAX_OPTIONS then
        options[#options + 1] = {
          id = option.id,
          name = option.name,
          choiceId = choice.id,
          choice = choice.name,
          category = category.name,
          colour = hex(choice.swatchColor1),
        }
      end
    end
  end
  local c = KV.char()
  c.look = c.look or {}
  c.look.customisation = { capturedAt = time(), source = "barber", options = options }
end

KV.on("PLAYER_LOGIN", KV.recordLook)
KV.on("PLAYER_EQUIPMENT_CHANGED", KV.recordLook)
KV.on("PLAYER_LOGOUT", KV.recordLook)
KV.on("BARBER_SHOP_OPEN", KV.recordCustomisation)
