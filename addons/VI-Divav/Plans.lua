-- Your talent plans from korvane.gg, written by the Korvane app. Don't edit: the app rewrites
-- it when you press "Send plans to the game" on the site. /reload to load a new copy.
local _, KV = ...
KV.plans = { rev = 0, at = 0, chars = {
} }
