-- The private record of the character: money, what the bags and the bank hold, and the
-- mailbox. The bank and the mailbox can only be read while they are open, so each keeps the
-- snapshot of its last visit with the time it was taken. The app encrypts this record on the
-- computer unless the user chose to share gold, bags or bank.
local _, KV = ...

local function bankBags()
  local bags = { BANK_CONTAINER or -1 }
  local first = (NUM_BAG_SLOTS or 4) + 1
  for bag = first, first + (NUM_BANKBAGSLOTS or 6) - 1 do bags[#bags + 1] = bag end
  return bags
end

-- "slot:count:item" for every filled slot of each container.
local function snapshot(bags)
  local containers = {}
  for _, bag in ipairs(bags) do
    local size = C_Container.GetContainerNumSlots(bag) or 0
    local items = {}
    for slot = 1, size do
      local info = C_Container.GetContainerItemInfo(bag, slot)
      local item = info and KV.itemString(info.hyperlink)
      if item then items[#items + 1] = slot .. ":" .. (info.stackCount or 1) .. ":" .. item end
    end
    if size > 0 then containers[#containers + 1] = { bag = bag, size = size, items = items } end
  end
  return { at = time(), containers = containers }
end

function KV.recordMoney()
  local p = KV.private()
  p.money = GetMoney()
  p.moneyAt = time()
end

function KV.recordBags()
  local bags = {}
  for bag = 0, NUM_BAG_SLOTS or 4 do bags[#bags + 1] = bag end
  KV.private().bags = snapshot(bags)
end

local bankOpen, mailOpen = false, false

function KV.recordBank()
  if bankOpen then KV.private().bank = snapshot(bankBags()) end
end

-- Mail is left alone when the user turned it off with /divav mail off.
function KV.recordMail()
  if not mailOpen or KV.db.options.mail == false then return end
  local mails = {}
  for i = 1, GetInboxNumItems() do
    local _, _, sender, subject, money, cod, daysLeft, hasItem = GetInboxHeaderInfo(i)
    local items = {}
    if hasItem then
      for a = 1, ATTACHMENTS_MAX_RECEIVE or 16 do
        local _, _, _, count = GetInboxItem(i, a)
        local item = KV.itemString(GetInboxItemLink(i, a))
        if item then items[#items + 1] = (count or 1) .. ":" .. item end
      end
    end
    mails[#mails + 1] = { from = sender, subject = subject, money = money, cod = cod, daysLeft = daysLeft, items = items }
  end
  KV.private().mail = { at = time(), mails = mails }
end

KV.on("PLAYER_LOGIN", function()
  KV.recordMoney()
  KV.recordBags()
end)
KV.on("PLAYER_MONEY", KV.recordMoney)
KV.on("BAG_UPDATE_DELAYED", KV.recordBags)
KV.on("PLAYER_LOGOUT", function()
  KV.recordMoney()
  KV.recordBags()
end)

KV.on("BANKFRAME_OPENED", function()
  bankOpen = true
  KV.recordBank()
end)
KV.on("PLAYERBANKSLOTS_CHANGED", KV.recordBank)
KV.on("BANKFRAME_CLOSED", function() bankOpen = false end)

KV.on("MAIL_SHOW", function() mailOpen = true end)
KV.on("MAIL_INBOX_UPDATE", KV.recordMail)
KV.on("MAIL_CLOSED", function() mailOpen = false end)
