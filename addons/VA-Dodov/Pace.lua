-- The played-time clock. The game tells the played time only when asked (TIME_PLAYED_MSG);
-- between answers the clock runs on from the last one by GetTime(), so a level-up is timed to
-- the second without asking the server at that very moment.
local _, VA = ...

local base -- { total = s, level = s, clock = GetTime() } of the last answer

function VA.setPlayed(total, thisLevel)
  base = { total = total, level = thisLevel, clock = GetTime() }
end

-- Total played seconds and seconds at this level, now; nil before the first answer.
function VA.playedNow()
  if not base then return nil end
  local run = GetTime() - base.clock
  return base.total + run, base.level + run
end

-- The level is over: its time ends here and the next level's starts.
function VA.startLevel()
  if not base then return end
  local total = VA.playedNow()
  base = { total = total, level = 0, clock = GetTime() }
end

-- Seconds per level over the splits recorded, or nil without any.
function VA.averageSplit(splits)
  local sum, n = 0, 0
  for _, s in pairs(splits) do
    if type(s) == "table" and s.played then
      sum, n = sum + s.played, n + 1
    end
  end
  if n == 0 then return nil end
  return sum / n
end
