// The scripts' sources. States are the numbers of State; P (ARGV[1]) is the account's key
// prefix, "brenvik:{account}:", so every key a script builds shares the account's hash tag.
#include "store/redis/redis_scripts.h"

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

// KEYS: queue, counts, seq, held. ARGV: P, now, call, hold, n, then per message: id, body, fmt,
// report, src, service, recipients, and the recipients. call names this call: an id already
// stored under the same call (a retry after a lost reply) counts as created. hold '1': the
// recipients wait in the held set, to be released (or withdrawn) once every account's part of a
// post is stored. Everything is checked before the first write. Per message: {created, report,
// recipients' states...}.
const char* const kEnqueueSource = R"lua(
local p, now, call, hold, n = ARGV[1], ARGV[2], ARGV[3], ARGV[4] == '1', tonumber(ARGV[5])
local function kind(key, ...)
  local t = redis.call('TYPE', key)['ok']
  for _, want in ipairs({...}) do if t == want then return end end
  error({err = 'WRONGTYPE ' .. key .. ' is a ' .. t})
end
kind(KEYS[1], 'stream') kind(KEYS[2], 'hash', 'none') kind(KEYS[3], 'string', 'none') kind(KEYS[4], 'zset', 'none')
local seq = redis.call('GET', KEYS[3])
if seq and not tonumber(seq) then return redis.error_reply('WRONGTYPE ' .. KEYS[3] .. ' is no number') end
local at, out, new = 6, {}, {}
for m = 1, n do
  local id, nto = ARGV[at], tonumber(ARGV[at + 6])
  local stored = redis.call('GET', p .. 'id:' .. id)
  if not stored then
    new[#new + 1] = {m, at}
  else
    local mkey = p .. 'm:' .. id
    local entry = {stored == call and 1 or 0, tonumber(redis.call('HGET', mkey, 'report') or '0')}
    for rid in string.gmatch(redis.call('HGET', mkey, 'rids') or '', '[^,]+') do
      entry[#entry + 1] = tonumber(redis.call('HGET', p .. 'r:' .. rid, 'st'))
    end
    out[m] = entry
  end
  at = at + 7 + nto
end
for _, one in ipairs(new) do
  local m, at = one[1], one[2]
  local id, body, fmt, report, src, svc = ARGV[at], ARGV[at + 1], ARGV[at + 2], ARGV[at + 3], ARGV[at + 4], ARGV[at + 5]
  local nto = tonumber(ARGV[at + 6])
  redis.call('SET', p .. 'id:' .. id, call)
  local rids = {}
  for r = 1, nto do
    local rid = redis.call('INCR', KEYS[3])
    rids[r] = rid
    redis.call('HSET', p .. 'r:' .. rid, 'm', id, 'i', r - 1, 'to', ARGV[at + 6 + r], 'st', 0, 'err', 0,
               'up', now, 'np', 0)
    if hold then redis.call('ZADD', KEYS[4], now, rid) else redis.call('XADD', KEYS[1], '*', 'r', rid) end
  end
  redis.call('HINCRBY', KEYS[2], '0', nto)
  redis.call('HSET', p .. 'm:' .. id, 'body', body, 'fmt', fmt, 'report', report, 'src', src, 'svc', svc,
             'created', now, 'rids', table.concat(rids, ','))
  out[m] = {1, tonumber(report)}
end
return out
)lua";

// KEYS: queue, held. ARGV: P, then message ids. Their held recipients go onto the queue.
const char* const kReleaseSource = R"lua(
local count = 0
for i = 2, #ARGV do
  for rid in string.gmatch(redis.call('HGET', ARGV[1] .. 'm:' .. ARGV[i], 'rids') or '', '[^,]+') do
    if redis.call('ZREM', KEYS[2], rid) == 1 then
      redis.call('XADD', KEYS[1], '*', 'r', rid)
      count = count + 1
    end
  end
end
return count
)lua";

// KEYS: counts, held. ARGV: P, then message ids. A message whose recipients are all still held
// is removed as if it had never been posted; one already released stays. Returns how many stayed.
const char* const kWithdrawSource = R"lua(
local p, stayed, gone = ARGV[1], 0, {}
for i = 2, #ARGV do
  local rids = {}
  local whole = true
  for rid in string.gmatch(redis.call('HGET', p .. 'm:' .. ARGV[i], 'rids') or '', '[^,]+') do
    rids[#rids + 1] = rid
    if not redis.call('ZSCORE', KEYS[2], rid) then whole = false end
  end
  if whole and #rids > 0 then gone[#gone + 1] = {ARGV[i], rids} else stayed = stayed + 1 end
end
for _, one in ipairs(gone) do
  for _, rid in ipairs(one[2]) do
    redis.call('ZREM', KEYS[2], rid)
    redis.call('DEL', p .. 'r:' .. rid)
  end
  redis.call('HINCRBY', KEYS[1], '0', -#one[2])
  redis.call('DEL', p .. 'm:' .. one[1], p .. 'id:' .. one[1])
end
return stayed
)lua";

// KEYS: queue, counts, delayed, events, held, then the account's leases 0 .. max_links - 1.
// ARGV: P, group, token (the link's lease token, also its consumer name), lease index, now, max,
// idle (0: take over nothing), resend, account, hold (ms a held recipient waits for its release).
// Refused unless the lease is still the token's. Moves due delayed recipients (and held ones
// whose post never released them) onto the queue; takes over entries idle longer than idle
// whose owner's lease is no longer its own (sending ones become unknown unless resend), then
// reads new entries; each handed out is marked sending. Everything it will touch is read and
// checked first: a recipient or message hash that is missing fails the claim before any write,
// naming it (BROKEN entry ID, or BROKEN rid RID). Returns {entry, rid, message id, to, body, fmt,
// report, src, service} per recipient.
const char* const kClaimSource = R"lua(
local p, group, me, lease, now, max, idle, resend, account, hold =
  ARGV[1], ARGV[2], ARGV[3], tonumber(ARGV[4]), ARGV[5], tonumber(ARGV[6]), tonumber(ARGV[7]), ARGV[8] == '1',
  ARGV[9], tonumber(ARGV[10])
local leases = #KEYS - 5
if redis.call('GET', KEYS[6 + lease]) ~= me then return redis.error_reply('LEASE the lease is no longer held') end
local function whole(rid)
  local m = redis.call('HGET', p .. 'r:' .. rid, 'm')
  return m and redis.call('EXISTS', p .. 'm:' .. m) == 1
end
local function check(entry, rid)
  if not whole(rid) then error({err = 'BROKEN entry ' .. entry}) end
end
-- Reads and checks.
local due = redis.call('ZRANGEBYSCORE', KEYS[3], '-inf', now, 'LIMIT', 0, 1000)
local stale = redis.call('ZRANGEBYSCORE', KEYS[5], '-inf', tonumber(now) - hold, 'LIMIT', 0, 1000)
for _, rid in ipairs(due) do if not whole(rid) then error({err = 'BROKEN rid ' .. rid}) end end
for _, rid in ipairs(stale) do if not whole(rid) then error({err = 'BROKEN rid ' .. rid}) end end
local takeover, gone = {}, {}
if idle > 0 then
  for _, pending in ipairs(redis.call('XPENDING', KEYS[1], group, 'IDLE', idle, '-', '+', max)) do
    local owner = pending[2]
    local index = tonumber(string.match(owner, '^(%d+)|'))
    local live = index and index < leases and redis.call('GET', KEYS[6 + index]) == owner
    if owner ~= me and not live then
      local e = redis.call('XRANGE', KEYS[1], pending[1], pending[1])[1]
      if e then
        check(pending[1], e[2][2])
        takeover[#takeover + 1] = pending[1]
      else
        gone[#gone + 1] = pending[1]
      end
    end
  end
end
local fresh = max - #takeover
if fresh > 0 then
  local last = '0-0'
  for _, g in ipairs(redis.call('XINFO', 'GROUPS', KEYS[1])) do
    local info = {}
    for i = 1, #g, 2 do info[g[i]] = g[i + 1] end
    if info['name'] == group then last = info['last-delivered-id'] end
  end
  for _, e in ipairs(redis.call('XRANGE', KEYS[1], '(' .. last, '+', 'COUNT', fresh)) do check(e[1], e[2][2]) end
end
-- Writes.
for _, rid in ipairs(due) do
  redis.call('XADD', KEYS[1], '*', 'r', rid)
  redis.call('ZREM', KEYS[3], rid)
end
for _, rid in ipairs(stale) do
  redis.call('XADD', KEYS[1], '*', 'r', rid)
  redis.call('ZREM', KEYS[5], rid)
end
for _, entry in ipairs(gone) do redis.call('XACK', KEYS[1], group, entry) end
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
if #takeover > 0 then
  take(redis.call('XCLAIM', KEYS[1], group, me, 0, unpack(takeover)), true)
end
if fresh > 0 then
  local read = redis.call('XREADGROUP', 'GROUP', group, me, 'COUNT', fresh, 'STREAMS', KEYS[1], '>')
  if read then take(read[1][2], false) end
end
return out
)lua";

// KEYS: queue, counts, delayed, held. ARGV: P, group, what (entry or rid), its id. Sets aside what
// a claim found broken: the entry is acknowledged and deleted, the recipient (if its hash is
// there) becomes unknown, so the claims after it go on.
const char* const kSetAsideSource = R"lua(
local p, group, what, id = ARGV[1], ARGV[2], ARGV[3], ARGV[4]
local rid = id
if what == 'entry' then
  local e = redis.call('XRANGE', KEYS[1], id, id)[1]
  rid = e and e[2][2]
  redis.call('XACK', KEYS[1], group, id)
  redis.call('XDEL', KEYS[1], id)
else
  redis.call('ZREM', KEYS[3], id)
  redis.call('ZREM', KEYS[4], id)
end
if rid then
  local st = redis.call('HGET', p .. 'r:' .. rid, 'st')
  if st and st ~= '7' then
    redis.call('HSET', p .. 'r:' .. rid, 'st', 7, 'up', ARGV[5])
    move(KEYS[2], tonumber(st), 7)
  end
end
return 1
)lua";

// KEYS: queue, counts, delayed. ARGV: P, group, token, now, then the entries the link knows of.
// After a claim whose answer was lost: what is pending under the token and unknown to the link
// was never handed out, so never sent; it goes back to the queue (via the delayed set).
const char* const kRecoverUnseenSource = R"lua(
local known = {}
for i = 5, #ARGV do known[ARGV[i]] = true end
local back = {}
for _, pending in ipairs(redis.call('XPENDING', KEYS[1], ARGV[2], '-', '+', 100000, ARGV[3])) do
  if not known[pending[1]] then
    local e = redis.call('XRANGE', KEYS[1], pending[1], pending[1])[1]
    local rid = e and e[2][2]
    back[#back + 1] = {pending[1], rid, rid and redis.call('HGET', ARGV[1] .. 'r:' .. rid, 'st')}
  end
end
local count = 0
for _, one in ipairs(back) do
  if one[3] == '1' then
    redis.call('HSET', ARGV[1] .. 'r:' .. one[2], 'st', 0, 'up', ARGV[4])
    move(KEYS[2], 1, 0)
    redis.call('ZADD', KEYS[3], ARGV[4], one[2])
    count = count + 1
  end
  redis.call('XACK', KEYS[1], ARGV[2], one[1])
end
return count
)lua";

// Shared by the scripts that settle a claimed entry: true while the entry is still pending under
// this token, i.e. no other lease took it over.
const char* const kOwned = R"lua(
local function owned(queue, group, entry, token)
  local pending = redis.call('XPENDING', queue, group, entry, entry, 1)[1]
  return pending ~= nil and pending[2] == token
end
)lua";

// KEYS: queue, counts, delayed. ARGV: P, group, entry, rid, due, error, now, token. A recipient
// that went nowhere waits in the delayed set; its entry is done. Refused (-1, nothing written)
// once another lease took the entry over.
const char* const kRescheduleSource = R"lua(
if not owned(KEYS[1], ARGV[2], ARGV[3], ARGV[8]) then return -1 end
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
// report_wait ms, report wanted, account, event JSON, token, parts, then msg_id and error per
// part. Only an entry still pending under the token, of a recipient still sending, takes an
// outcome; one taken over by another lease is refused (-1) with nothing written.
const char* const kOutcomeSource = R"lua(
if not owned(KEYS[1], ARGV[2], ARGV[3], ARGV[12]) then return -1 end
local p, rid, state, now = ARGV[1], ARGV[4], tonumber(ARGV[5]), ARGV[7]
local rkey = p .. 'r:' .. rid
local done = 0
if redis.call('HGET', rkey, 'st') == '1' then
  local np = tonumber(ARGV[13])
  redis.call('HSET', rkey, 'st', state, 'err', ARGV[6], 'up', now, 'np', np)
  for k = 0, np - 1 do
    local msgid = ARGV[14 + 2 * k]
    redis.call('HSET', rkey, 'p' .. k .. 'm', msgid, 'p' .. k .. 'e', ARGV[15 + 2 * k])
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
        std::string(kCommon) + kOwned + kRescheduleSource,
        std::string(kCommon) + kOwned + kOutcomeSource,
        std::string(kCommon) + kReportSource,
        std::string(kCommon) + kExpireSource,
        kFindSource,
        kLeaseRenewSource,
        kLeaseReleaseSource,
        kHeartbeatSource,
        std::string(kCommon) + kMoSource,
        kReleaseSource,
        kWithdrawSource,
        std::string(kCommon) + kSetAsideSource,
        std::string(kCommon) + kRecoverUnseenSource,
    };
    return sources;
}

}  // namespace brenvik::relay::redis_scripts
