-- wrk script: GET /api/gravity for a random point on every request. The
-- points lie in RD x 120 to 250 km, y 380 to 560 km (the middle and east of
-- the country, where the example stations lie all round), with a random
-- height, height error and number of support points.
local threads = 0

function setup(thread)
  threads = threads + 1
  thread:set("id", threads)
end

function init(args)
  math.randomseed(os.time() * 1000 + id)
end

function request()
  local path = string.format("/api/gravity?x=%.1f&y=%.1f&h=%.2f&sd_h=%.3f&n=%d",
    120000 + math.random() * 130000, 380000 + math.random() * 180000,
    -5 + math.random() * 105, 0.01 + math.random() * 0.5, math.random(5, 40))
  return wrk.format("GET", path)
end
