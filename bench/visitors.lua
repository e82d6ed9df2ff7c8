-- wrk script: the requests a front server would send, one visitor per request.
--   wrk ... -s bench/visitors.lua URL -- MODE
-- MODE "clean" (default): GET URL's path as nginx's auth_request asks it, with
--   X-Real-IP drawn at random from 198.18.0.0/15 (131072 addresses, so no
--   address comes near the shield's rate limits), a clean X-Original-URI and a
--   browser User-Agent.
-- MODE "mix": 70% clean as above, 10% bad URL keywords from 203.0.113.0/24
--   (blacklisting those addresses), 10% refused agents from the clean range,
--   10% clean requests from the blacklisted 203.0.113.0/24.
-- MODE "site": GET a clean page from a visitor named by X-Forwarded-For (for
--   nginx with real_ip_header X-Forwarded-For), with a browser User-Agent.
-- No User-Agent here holds "bot" or "spider": the crawler verifier (reverse
-- DNS) stays out of the measurement.

local thread_count = 0

function setup(thread)
  thread:set("thread_id", thread_count)
  thread_count = thread_count + 1
end

local pages = {
  "/", "/index.html", "/articles/2024/05/how-to-choose-running-shoes", "/static/css/site.css",
  "/static/js/app.3f9a1c.js", "/search?q=winter+jacket&page=2", "/products/10452?ref=home",
  "/images/banner-large.webp",
}
local agents = {
  "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36",
  "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_4) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4 Safari/605.1.15",
  "Mozilla/5.0 (X11; Linux x86_64; rv:125.0) Gecko/20100101 Firefox/125.0",
  "Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Mobile/15E148",
}
local bad_uris = { "/wp-login.php", "/xmlrpc.php", "/.env", "/.git/config", "/phpMyAdmin/index.php" }
local refused_agents = { "python-requests/2.31.0", "sqlmap/1.7.2#stable", "Nikto/2.5.0", "masscan/1.3" }

local random = math.random
local mode
local head

local function clean_ip()
  local n = random(0, 131071)
  return "198." .. (18 + math.floor(n / 65536)) .. "." .. (math.floor(n / 256) % 256) .. "." .. (n % 256)
end

local function bad_ip()
  return "203.0.113." .. random(0, 255)
end

local function check(ip, uri, agent)
  return head .. "X-Real-IP: " .. ip .. "\r\nX-Original-URI: " .. uri .. "\r\nUser-Agent: " .. agent ..
    "\r\nAccept: */*\r\n\r\n"
end

function init(args)
  mode = args[1] or "clean"
  math.randomseed(7919 * (thread_id + 1))
  local host = wrk.host .. ":" .. wrk.port
  if mode == "site" then
    head = "\r\nHost: " .. host .. "\r\n"
  else
    head = "GET " .. wrk.path .. " HTTP/1.1\r\nHost: " .. host .. "\r\n"
  end
  if mode ~= "clean" and mode ~= "mix" and mode ~= "site" then
    error("unknown mode " .. mode)
  end
end

function request()
  if mode == "clean" then
    return check(clean_ip(), pages[random(#pages)], agents[random(#agents)])
  elseif mode == "site" then
    return "GET " .. pages[random(#pages)] .. " HTTP/1.1" .. head .. "X-Forwarded-For: " .. clean_ip() ..
      "\r\nUser-Agent: " .. agents[random(#agents)] .. "\r\nAccept: */*\r\n\r\n"
  end
  local r = random(100)
  if r <= 70 then
    return check(clean_ip(), pages[random(#pages)], agents[random(#agents)])
  elseif r <= 80 then
    return check(bad_ip(), bad_uris[random(#bad_uris)], agents[random(#agents)])
  elseif r <= 90 then
    return check(clean_ip(), pages[random(#pages)], refused_agents[random(#refused_agents)])
  end
  return check(bad_ip(), pages[random(#pages)], agents[random(#agents)])
end
