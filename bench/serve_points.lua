-- wrk script: GET /api/gravity at random points. The points lie in RD x 120 to
-- 250 km, y 380 to 560 km (the middle and east of the country, where the
-- example stations lie all round), with a random height, height error and
-- number of support points. Each thread makes its 4,000 requests once, at the
-- start, and sends them in turn: formatting them for every request would take
-- the load generator's time from the server it shares the machine with.
local threads = 0

function setup(thread)
  threads = threads + 1
  thread:set("id", threads)
end

local requests = {}
local next_request = 0

function init(args)
  math.randomseed(os.time() * 1000 + id)
  for i = 1, 4000 do
    local path = string.format("/api/gravity?x=%.1f&y=%.1f&h=%.2f&sd_h=%.3f&n=%d",
      120000 + math.random() * 130000, 380000 + math.random() * 180000,
      -5 + math.random() * 105, 0.01 + math.random() * 0.5, math.random(5, 40))
    requests[i] = wrk.format("GET", path)
  end
end

function request()
  next_request = next_request % #requests + 1
  return requests[next_request]
end
