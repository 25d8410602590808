-- /divav: what is recorded for this character, the talent plans from the site, and the one
-- switch the addon has (whether the mailbox is recorded).
local _, KV = ...

local function ago(at)
  if not at then return "never" end
  local s = time() - at
  if s < 120 then return s .. " s ago" end
  if s < 7200 then return math.floor(s / 60) .. " min ago" end
  return math.floor(s / 3600) .. " h ago"
end

local function status()
  local key = KV.charKey()
  local c = KV.db.chars[key] or {}
  local p = KV.db.private[key] or {}
  KV.say(string.format("%s, level %s. Sheet %s, bags %s, bank %s, mail %s.", key, tostring(c.level or "?"),
    ago(c.updatedAt), ago(p.bags and p.bags.at), ago(p.bank and p.bank.at), ago(p.mail and p.mail.at)))
  KV.say("The Korvane app reads this when the game saves it (logout or /reload).")
end

local function plans()
  local lines = KV.planLines()
  if #lines == 0 then
    KV.say("No talent plans for this character. Mark a build \"In game\" on korvane.gg and send it to the game.")
    return
  end
  for _, line in ipairs(lines) do KV.say(line) end
end

local function mail(word)
  if word == "on" or word == "off" then
    KV.db.options.mail = word == "on"
    if word == "off" then KV.private().mail = nil end
  end
  KV.say("Mailbox recording is " .. (KV.db.options.mail == false and "off" or "on") .. ".")
end

SLASH_VIDIVAV1 = "/divav"
SLASH_VIDIVAV2 = "/vidivav"
SlashCmdList.VIDIVAV = function(text)
  local cmd, rest = (text or ""):lower():match("^(%S*)%s*(.-)$")
  if cmd == "plans" then
    plans()
  elseif cmd == "mail" then
    mail(rest)
  elseif cmd == "" or cmd == "status" then
    status()
  else
    KV.say("/divav [status], /divav plans, /divav mail on|off")
  end
end
