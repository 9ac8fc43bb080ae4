// The scripts' sources. States are the numbers of State; P (ARGV[1]) is the account's key
// prefix, "brenvik:{account}:", so every key a script builds shares the account's hash tag.
#include "redis_scripts.h"

namespace brenvik::relay::redis_scripts {

namespace {

// Shared by the scripts that settle a recipient: the count by state follows every change.
const char* const kCommon = R"lua(
local function move(counts, from, to)
  if from then redis.call('HINCRBY', counts, tostring(from), -1) end
  redis.call('HINCRBY', counts, tostring(to), 1)
end
local function event(events, account, body)
  return redis.call('XADD', events, 'MAXLEN', '~', '1000000', '*', 'a', account, 'j', body)
end
)lua";

// KEYS: queue, counts, seq. ARGV: P, now, n, then per message: id, body, fmt, report, src,
// service, recipients, and the recipients. Per message: {created, report, recipients' states...}.
const char* const kEnqueueSource = R"lua(
local p, now, n = ARGV[1], ARGV[2], tonumber(ARGV[3])
local at, out = 4, {}
for m = 1, n do
  local id, body, fmt, report, src, svc = ARGV[at], ARGV[at + 1], ARGV[at + 2], ARGV[at + 3], ARGV[at + 4], ARGV[at + 5]
  local nto = tonumber(ARGV[at + 6])
  at = at + 7
  local mkey = p .. 'm:' .. id
  if redis.call('SET', p .. 'id:' .. id, now, 'NX') then
    local rids = {}
    for r = 1, nto do
      local rid = redis.call('INCR', KEYS[3])
      rids[r] = rid
      redis.call('HSET', p .. 'r:' .. rid, 'm', id, 'i', r - 1, 'to', ARGV[at + r - 1], 'st', 0, 'err', 0,
                 'up', now, 'np', 0)
      redis.call('XADD', KEYS[1], '*', 'r', rid)
    end
    redis.call('HINCRBY', KEYS[2], '0', nto)
    redis.call('HSET', mkey, 'body', body, 'fmt', fmt, 'report', report, 'src', src, 'svc', svc, 'created', now,
               'rids', table.concat(rids, ','))
    out[m] = {1, tonumber(report)}
  else
    local entry = {0, tonumber(redis.call('HGET', mkey, 'report') or '0')}
    for rid in string.gmatch(redis.call('HGET', mkey, 'rids') or '', '[^,]+') do
      entry[#entry + 1] = tonumber(redis.call('HGET', p .. 'r:' .. rid, 'st'))
    end
    out[m] = entry
  end
  at = at + nto
end
return out
)lua";

// KEYS: queue, counts, delayed, events. ARGV: P, group, consumer, now, max, idle (0: claim
// nothing of others), resend, account. Moves the due delayed recipients onto the queue, takes
// over entries idle longer than idle (sending ones become unknown unless resend), then reads new
// entries; each handed out is marked sending. Returns {entry, rid, message id, to, body, fmt,
// report, src, service} per recipient.
const char* const kClaimSource = R"lua(
local p, group, me, now, max, idle, resend, account =
  ARGV[1], ARGV[2], ARGV[3], ARGV[4], tonumber(ARGV[5]), tonumber(ARGV[6]), ARGV[7] == '1', ARGV[8]
local due = redis.call('ZRANGEBYSCORE', KEYS[3], '-inf', now, 'LIMIT', 0, 1000)
for _, rid in ipairs(due) do
  redis.call('XADD', KEYS[1], '*', 'r', rid)
  redis.call('ZREM', KEYS[3], rid)
end
local out = {}
local function handout(entry, rid, rkey)
  local f = redis.call('HMGET', rkey, 'm', 'to')
  local m = redis.call('HMGET', p .. 'm:' .. f[1], 'body', 'fmt', 'report', 'src', 'svc')
  out[#out + 1] = {entry, rid, f[1], f[2], m[1], m[2], m[3], m[4], m[5]}
end
local function take(entries, claimed)
  for _, e in ipairs(entries) do
    if e and e[2] then
      local rid = e[2][2]
      local rkey = p .. 'r:' .. rid
      local st = redis.call('HGET', rkey, 'st')
      if st == '0' then
        redis.call('HSET', rkey, 'st', 1, 'up', now)
        move(KEYS[2], 0, 1)
        handout(e[1], rid, rkey)
      elseif st == '1' and claimed and resend then
        redis.call('HSET', rkey, 'up', now)
        handout(e[1], rid, rkey)
      elseif st == '1' and claimed then
        redis.call('HSET', rkey, 'st', 7, 'up', now)
        move(KEYS[2], 1, 7)
        local f = redis.call('HMGET', rkey, 'm', 'to')
        event(KEYS[4], account, cjson.encode({type = 'outcome', account = account, message_id = f[1], to = f[2],
                                              state = 'unknown', at_ms = tonumber(now)}))
        redis.call('XACK', KEYS[1], group, e[1])
      else
        redis.call('XACK', KEYS[1], group, e[1])
      end
    end
  end
end
if idle > 0 then
  local claimed = redis.call('XAUTOCLAIM', KEYS[1], group, me, idle, '0-0', 'COUNT', max)
  take(claimed[2], true)
end
if #out < max then
  local read = redis.call('XREADGROUP', 'GROUP', group, me, 'COUNT', max - #out, 'STREAMS', KEYS[1], '>')
  if read then take(read[1][2], false) end
end
return out
)lua";

// KEYS: queue, counts, delayed. ARGV: P, group, entry, rid, due, error, now. A recipient that
// went nowhere waits in the delayed set; its entry is done.
const char* const kRescheduleSource = R"lua(
local rkey = ARGV[1] .. 'r:' .. ARGV[4]
if redis.call('HGET', rkey, 'st') == '1' then
  redis.call('HSET', rkey, 'st', 0, 'err', ARGV[6], 'up', ARGV[7])
  move(KEYS[2], 1, 0)
  redis.call('ZADD', KEYS[3], ARGV[5], ARGV[4])
end
redis.call('XACK', KEYS[1], ARGV[2], ARGV[3])
return 1
)lua";

// KEYS: queue, counts, events, awaiting. ARGV: P, group, entry, rid, state, error, now,
// report_wait ms, report wanted, account, event JSON, parts, then msg_id and error per part.
// Only a recipient still sending takes an outcome (one taken over meanwhile is left alone).
const char* const kOutcomeSource = R"lua(
local p, rid, state, now = ARGV[1], ARGV[4], tonumber(ARGV[5]), ARGV[7]
local rkey = p .. 'r:' .. rid
local done = 0
if redis.call('HGET', rkey, 'st') == '1' then
  local np = tonumber(ARGV[12])
  redis.call('HSET', rkey, 'st', state, 'err', ARGV[6], 'up', now, 'np', np)
  for k = 0, np - 1 do
    local msgid = ARGV[13 + 2 * k]
    redis.call('HSET', rkey, 'p' .. k .. 'm', msgid, 'p' .. k .. 'e', ARGV[14 + 2 * k])
    if msgid ~= '' then redis.call('SET', p .. 'msgid:' .. msgid, rid .. ':' .. k, 'PX', ARGV[8]) end
  end
  move(KEYS[2], 1, state)
  if state == 2 and ARGV[9] == '1' then redis.call('ZADD', KEYS[4], now, rid) end
  event(KEYS[3], ARGV[10], ARGV[11])
  done = 1
end
redis.call('XACK', KEYS[1], ARGV[2], ARGV[3])
return done
)lua";

// KEYS: counts, events, awaiting, seen. ARGV: P, msg_id, stat, submit time, done time, now,
// account. The newest part that carries the Msg_Id gets the report; once every part of an
// accepted recipient has one, it is delivered or undelivered. An unmatched one sent again by the
// gateway (seen) is told once.
const char* const kReportSource = R"lua(
local p, msgid, stat, now, account = ARGV[1], ARGV[2], ARGV[3], ARGV[6], ARGV[7]
local ref = redis.call('GET', p .. 'msgid:' .. msgid)
if not ref then
  if redis.call('SET', KEYS[4], '1', 'NX', 'EX', 86400) then
    event(KEYS[2], account, cjson.encode({type = 'report_unmatched', account = account, msg_id = msgid, stat = stat,
                                          done_time = ARGV[5], at_ms = tonumber(now)}))
  end
  return 0
end
local rid, k = string.match(ref, '^(%d+):(%d+)$')
local rkey = p .. 'r:' .. rid
redis.call('HSET', rkey, 'p' .. k .. 's', stat, 'p' .. k .. 'st', ARGV[4], 'p' .. k .. 'dt', ARGV[5], 'p' .. k .. 'r', now)
if redis.call('HGET', rkey, 'st') ~= '2' then return 1 end
local all, delivered, parts = true, true, {}
for i = 0, tonumber(redis.call('HGET', rkey, 'np')) - 1 do
  local f = redis.call('HMGET', rkey, 'p' .. i .. 'm', 'p' .. i .. 'e', 'p' .. i .. 's')
  local s = f[3] or ''
  if s == '' then all = false end
  if s ~= 'DELIVRD' then delivered = false end
  parts[#parts + 1] = {msg_id = f[1], result = tonumber(f[2]), stat = s}
end
if not all then return 1 end
local settled, name = 5, 'undelivered'
if delivered then settled, name = 4, 'delivered' end
redis.call('HSET', rkey, 'st', settled, 'up', now)
move(KEYS[1], 2, settled)
redis.call('ZREM', KEYS[3], rid)
local f = redis.call('HMGET', rkey, 'm', 'to')
event(KEYS[2], account, cjson.encode({type = 'report', account = account, message_id = f[1], to = f[2], state = name,
                                      at_ms = tonumber(now), stat = stat, submit_time = ARGV[4], done_time = ARGV[5],
                                      parts = parts}))
return 1
)lua";

// KEYS: counts, events, awaiting. ARGV: P, accepted before, account, now, limit.
const char* const kExpireSource = R"lua(
local p, now, account = ARGV[1], ARGV[4], ARGV[3]
local rids = redis.call('ZRANGEBYSCORE', KEYS[3], '-inf', '(' .. ARGV[2], 'LIMIT', 0, tonumber(ARGV[5]))
local count = 0
for _, rid in ipairs(rids) do
  local rkey = p .. 'r:' .. rid
  if redis.call('HGET', rkey, 'st') == '2' then
    redis.call('HSET', rkey, 'st', 6, 'up', now)
    move(KEYS[1], 2, 6)
    local f = redis.call('HMGET', rkey, 'm', 'to')
    event(KEYS[2], account, cjson.encode({type = 'outcome', account = account, message_id = f[1], to = f[2],
                                          state = 'no_report', at_ms = tonumber(now)}))
    count = count + 1
  end
  redis.call('ZREM', KEYS[3], rid)
end
return count
)lua";

// ARGV: P, id. {report, created, {recipient's fields as HGETALL gives them}...}, or nil.
const char* const kFindSource = R"lua(
local p = ARGV[1]
local m = redis.call('HMGET', p .. 'm:' .. ARGV[2], 'report', 'created', 'rids')
if not m[2] then return false end
local out = {m[1], m[2]}
for rid in string.gmatch(m[3] or '', '[^,]+') do out[#out + 1] = redis.call('HGETALL', p .. 'r:' .. rid) end
return out
)lua";

// KEYS: the lease. ARGV: instance, ttl ms. Renewed only by its holder.
const char* const kLeaseRenewSource = R"lua(
if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('PEXPIRE', KEYS[1], ARGV[2]) end
return 0
)lua";

const char* const kLeaseReleaseSource = R"lua(
if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end
return 0
)lua";

// KEYS: the instances' set, this instance's heartbeat key. ARGV: prefix of heartbeat keys,
// instance, its JSON, now, ttl ms. Returns the live instances' JSON, by instance id.
const char* const kHeartbeatSource = R"lua(
local now, ttl = tonumber(ARGV[4]), tonumber(ARGV[5])
redis.call('SET', KEYS[2], ARGV[3], 'PX', ttl)
redis.call('ZADD', KEYS[1], now, ARGV[2])
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', now - ttl)
local out = {}
for _, id in ipairs(redis.call('ZRANGE', KEYS[1], 0, -1)) do
  local body = redis.call('GET', ARGV[1] .. id)
  if body then out[#out + 1] = body end
end
return out
)lua";

// KEYS: events, and seen when the message's deliveries are known. ARGV: account, event JSON.
// A message the gateway sent again (seen) is stored once.
const char* const kMoSource = R"lua(
if KEYS[2] and not redis.call('SET', KEYS[2], '1', 'NX', 'EX', 86400) then return 0 end
event(KEYS[1], ARGV[1], ARGV[2])
return 1
)lua";

}  // namespace

const std::vector<std::string>& Sources() {
    static const std::vector<std::string> sources = {
        kEnqueueSource,
        std::string(kCommon) + kClaimSource,
        std::string(kCommon) + kRescheduleSource,
        std::string(kCommon) + kOutcomeSource,
        std::string(kCommon) + kReportSource,
        std::string(kCommon) + kExpireSource,
        kFindSource,
        kLeaseRenewSource,
        kLeaseReleaseSource,
        kHeartbeatSource,
        std::string(kCommon) + kMoSource,
    };
    return sources;
}

}  // namespace brenvik::relay::redis_scripts
