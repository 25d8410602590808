-- VA-Dodov times each level a character gains. Its per-character table keeps the old speed
-- addon's name, TarnwickDB, so the splits recorded before the rename carry on; the Korvane app
-- reads it from the character's SavedVariables folder. KVSpeedAccountDB keeps the account's
-- best time per level, for the tips.
local _, VA = ...

VA.FIRST_LEVEL = 1
-- The app reads splits of levels 1 to 100.
VA.LAST_LEVEL = 100

function VA.maxLevel()
  return GetMaxPlayerLevel and GetMaxPlayerLevel() or 60
end

-- 754 -> "12m 34s", 4000 -> "1h 06m".
function VA.duration(seconds)
  seconds = math.floor(seconds or 0)
  if seconds >= 3600 then
    return string.format("%dh %02dm", math.floor(seconds / 3600), math.floor(seconds % 3600 / 60))
  end
  return string.format("%dm %02ds", math.floor(seconds / 60), seconds % 60)
end

function VA.say(text)
  print("|cffffaa33VA-Dodov|r: " .. text)
end
