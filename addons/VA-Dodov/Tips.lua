-- After each level: how long it took against the account's best for that level and the
-- character's own average, and the new best when it is one.
local _, VA = ...

VA.onSplit(function(split, level)
  local best = VA.account.best[level]
  local name = UnitName("player")
  local text = string.format("level %d took %s", level, VA.duration(split.played))
  if type(best) == "table" and best.played then
    if split.played < best.played then
      text = text .. string.format(", your new best (was %s by %s)", VA.duration(best.played), tostring(best.char))
    else
      text = text .. string.format(", best %s by %s", VA.duration(best.played), tostring(best.char))
    end
  end
  local average = VA.averageSplit(VA.db.splits)
  if average then text = text .. string.format("; this character's average is %s", VA.duration(average)) end
  VA.say(text .. ".")
  if type(best) ~= "table" or not best.played or split.played < best.played then
    VA.account.best[level] = { played = split.played, char = name }
  end
end)
