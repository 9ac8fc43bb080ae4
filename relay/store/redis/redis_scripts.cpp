// The scripts' sources. States are the numbers of State. Every key a script touches comes in
// KEYS, and every one of them carries the account's hash tag.
//
// A message's key (redis_keys::Message) is a hash: c, the digest of what was posted; k, the call
// that stored it; r, report wanted; t, created ms; n, recipients; o, recipients not yet settled
// (with more than one); to, the recipients (msgpack); per recipient I, "STATE ERROR UPDATED ENTRY"
// (ENTRY its queue entry, "-" once settled); pI, its parts (msgpack, {msg_id, error, stat,
// submit time, done time, report ms} each). A queue entry carries what a send needs: i id,
// x recipient, t to, b body, and where not at their defaults f fmt (0), r report (0), s src and
// v service (empty), n recipients (1).
#include "store/redis/redis_scripts.h"

namespace brenvik::relay::redis_scripts {

namespace {

const char* const kCommon = R"lua(
local function event(events, max, body)
  return redis.call('XADD', events, 'MAXLEN', '~', max, '*', 'j', body)
end
-- Refuses, before anything is written, a key of another type than the script writes to it.
local function kind(key, ...)
  local t = redis.call('TYPE', key)['ok']
  for _, want in ipairs({...}) do if t == want then return end end
  error({err = 'WRONGTYPE ' .. key .. ' is a ' .. t})
end
local function recipient(value)
  local st, err, up, entry = string.match(value or '', '^(%d+) (%-?%d+) (%d+) (%S+)$')
  return st, err, up, entry
end
-- One recipient settled: the message's key expires once every recipient is.
local function settled(key, single, ttl)
  if single or redis.call('HINCRBY', key, 'o', -1) <= 0 then redis.call('PEXPIRE', key, ttl) end
end
)lua";

// KEYS: queue, counts, held (this post's held stream), held posts, then per message its key and,
// when posted under an Idempotency-Key, the key's and a fresh id's message key. ARGV: now, call,
// hold, n, idempotency ttl, then per message: id, keyed, fresh id, body, fmt, report, src,
// service, recipients, and the recipients. call names this call: a message stored under the same
// call (a retry after a lost reply) counts as created. hold '1': the recipients' entries wait in
// the held key, to be released (or withdrawn) once every account's part of a post is stored. Nothing is
// written when one message was posted before with other content. Per message {1, id, report}
// created, {0, id, report, states...} posted before, {-1} other content, or only {{-2, id, m}}:
// message m's key names message id, to be called again with its key.
const char* const kEnqueueSource = R"lua(
local now, call, hold, n, ittl = ARGV[1], ARGV[2], ARGV[3] == '1', tonumber(ARGV[4]), ARGV[5]
kind(KEYS[1], 'stream')
-- The keys of messages posted without an Idempotency-Key, asked for at once: mostly none exists.
local plain, at, k = {}, 6, 5
for m = 1, n do
  if ARGV[at + 1] == '1' then k = k + 3 else plain[#plain + 1] = KEYS[k] k = k + 1 end
  at = at + 9 + tonumber(ARGV[at + 8])
end
local anyPosted = #plain > 0 and redis.call('EXISTS', unpack(plain)) > 0
local plan, out, conflict = {}, {}, false
at, k = 6, 5
for m = 1, n do
  local id, keyed, fresh = ARGV[at], ARGV[at + 1] == '1', ARGV[at + 2]
  local body, fmt, report, src, svc, nto = ARGV[at + 3], ARGV[at + 4], ARGV[at + 5], ARGV[at + 6], ARGV[at + 7],
    tonumber(ARGV[at + 8])
  local tos = {}
  for r = 1, nto do tos[r] = ARGV[at + 8 + r] end
  local packed = cmsgpack.pack(tos)
  local digest = redis.sha1hex(#body .. ':' .. body .. fmt .. ':' .. report .. ':' .. #src .. ':' .. src .. #svc .. ':' ..
                               svc .. ':' .. packed)
  local key, alias, posted = KEYS[k], nil, nil
  if keyed then
    alias = KEYS[k + 1]
    local stored = redis.call('GET', alias)
    if stored and stored ~= id then return {{-2, stored, m}} end
    if stored then
      if redis.call('EXISTS', key) == 1 then posted = key end
    elseif redis.call('EXISTS', key) == 1 then
      key, id = KEYS[k + 2], fresh
    end
    k = k + 3
  else
    if anyPosted and redis.call('EXISTS', key) == 1 then posted = key end
    k = k + 1
  end
  if posted then
    local f = redis.call('HMGET', posted, 'c', 'k', 'r', 'n')
    if f[1] ~= digest then
      out[m], conflict = {-1}, true
    else
      local entry = {f[2] == call and 1 or 0, id, tonumber(f[3])}
      for i = 0, tonumber(f[4]) - 1 do entry[#entry + 1] = tonumber(recipient(redis.call('HGET', posted, tostring(i))) or 0) end
      out[m] = entry
    end
  else
    plan[#plan + 1] = {m, key, alias, id, digest, at, packed}
  end
  at = at + 9 + nto
end
if conflict then return out end
-- The count first: were it of another type, nothing would be written.
local queued, held = 0, {}
for _, one in ipairs(plan) do queued = queued + tonumber(ARGV[one[6] + 8]) end
if queued > 0 then redis.call('HINCRBY', KEYS[2], '0', queued) end
for _, one in ipairs(plan) do
  local m, key, alias, id, digest, at, packed = one[1], one[2], one[3], one[4], one[5], one[6], one[7]
  local body, fmt, report, src, svc, nto = ARGV[at + 3], ARGV[at + 4], ARGV[at + 5], ARGV[at + 6], ARGV[at + 7],
    tonumber(ARGV[at + 8])
  -- Numbers go to Redis as the strings they came as: a Lua number is formatted on every call.
  local count = ARGV[at + 8]
  local fields = {'c', digest, 'k', call, 'r', report, 't', now, 'n', count, 'to', packed}
  if nto > 1 then fields[#fields + 1] = 'o' fields[#fields + 1] = count end
  for r = 1, nto do
    local x = r == 1 and '0' or tostring(r - 1)
    -- Fields at their defaults are left out: less to store, to log and to hand out.
    local entry = {'i', id, 'x', x, 't', ARGV[at + 8 + r], 'b', body}
    if fmt ~= '0' then entry[#entry + 1] = 'f' entry[#entry + 1] = fmt end
    if report ~= '0' then entry[#entry + 1] = 'r' entry[#entry + 1] = report end
    if src ~= '' then entry[#entry + 1] = 's' entry[#entry + 1] = src end
    if svc ~= '' then entry[#entry + 1] = 'v' entry[#entry + 1] = svc end
    if nto > 1 then entry[#entry + 1] = 'n' entry[#entry + 1] = count end
    if hold then
      held[#held + 1] = entry
      entry = '-'
    else
      entry = redis.call('XADD', KEYS[1], '*', unpack(entry))
    end
    fields[#fields + 1] = x
    fields[#fields + 1] = '0 0 ' .. now .. ' ' .. entry
  end
  redis.call('HSET', key, unpack(fields))
  if alias then redis.call('SET', alias, id, 'PX', ittl) end
  out[m] = {1, id, tonumber(report)}
end
if #held > 0 then
  redis.call('SET', KEYS[3], cmsgpack.pack(held))
  redis.call('ZADD', KEYS[4], now, call)
end
return out
)lua";

// KEYS: queue, held, held posts. ARGV: call. The held recipients go onto the queue; returns how
// many. (Their messages' keys keep no entry: until settled, they show as queued, not sending.)
const char* const kReleaseSource = R"lua(
local held = redis.call('GET', KEYS[2])
local count = 0
if held then
  for _, fields in ipairs(cmsgpack.unpack(held)) do
    redis.call('XADD', KEYS[1], '*', unpack(fields))
    count = count + 1
  end
end
redis.call('DEL', KEYS[2])
redis.call('ZREM', KEYS[3], ARGV[1])
return count
)lua";

// KEYS: counts, held, held posts, then per message created by the call its key and its key
// under an Idempotency-Key (its own key again when none). ARGV: call. A post whose recipients are
// all still held is removed as if it had never been posted; one already released stays. Returns
// how many messages stayed.
const char* const kWithdrawSource = R"lua(
local held = redis.call('GET', KEYS[2])
if not held then return (#KEYS - 3) / 2 end
local count = #cmsgpack.unpack(held)
for i = 4, #KEYS, 2 do
  if redis.call('HGET', KEYS[i], 'k') == ARGV[1] then
    redis.call('DEL', KEYS[i])
    if KEYS[i + 1] ~= KEYS[i] then redis.call('DEL', KEYS[i + 1]) end
  end
end
redis.call('DEL', KEYS[2])
redis.call('ZREM', KEYS[3], ARGV[1])
redis.call('HINCRBY', KEYS[1], '0', -count)
return 0
)lua";

// KEYS: queue, counts, then the account's leases 0 .. max_links - 1. ARGV: group, token (the
// link's lease token, also its consumer name), lease index, max, idle (0: take over nothing).
// Refused unless the lease is still the token's. Takes over entries idle longer than idle whose
// owner's lease is no longer its own, then reads new ones: the pending list is what is being
// sent. Returns {taken over, new}, each as XREADGROUP lists entries.
const char* const kClaimSource = R"lua(
local group, me, lease, max, idle = ARGV[1], ARGV[2], tonumber(ARGV[3]), tonumber(ARGV[4]), tonumber(ARGV[5])
local leases = #KEYS - 2
if redis.call('GET', KEYS[3 + lease]) ~= me then return redis.error_reply('LEASE the lease is no longer held') end
local stale = {}
if idle > 0 then
  for _, pending in ipairs(redis.call('XPENDING', KEYS[1], group, 'IDLE', idle, '-', '+', max)) do
    local owner = pending[2]
    local index = tonumber(string.match(owner, '^(%d+)|'))
    local live = index and index < leases and redis.call('GET', KEYS[3 + index]) == owner
    if owner ~= me and not live then stale[#stale + 1] = pending[1] end
  end
end
local taken = {}
if #stale > 0 then
  for _, e in ipairs(redis.call('XCLAIM', KEYS[1], group, me, 0, unpack(stale))) do
    if type(e) == 'table' and type(e[2]) == 'table' then taken[#taken + 1] = e end
  end
end
local fresh = {}
if max > #taken then
  local read = redis.call('XREADGROUP', 'GROUP', group, me, 'COUNT', max - #taken, 'STREAMS', KEYS[1], '>')
  if read then fresh = read[1][2] end
  if #fresh > 0 then
    redis.call('HINCRBY', KEYS[2], '0', -#fresh)
    redis.call('HINCRBY', KEYS[2], '1', #fresh)
  end
end
return {taken, fresh}
)lua";

// KEYS: queue, counts, events, awaiting, delayed, then the leases of the tokens, then per outcome
// its message's key and (when a report is awaited) a Msg_Id key per part that has one. ARGV:
// group, now, leases, events kept, outcomes, the tokens, then per outcome: its token's place,
// entry, id, recipient, single ('1': the message's only one), state, error, ttl (of the settled
// message), report_wait ms (or, for state 0, when it is due), awaits a report, event JSON (or ''),
// parts, then msg_id and error per part. Only an entry still pending under its token takes an
// outcome: while the token's lease is held nobody took its entries over; else its pending entry
// tells. Settled entries are acknowledged and deleted together; state 0 puts the recipient in
// the delayed set. A message whose key is gone still has its outcome counted and told. Per
// outcome: 1 stored, 0 refused (taken over, or stored before), 2 stored without its message's key;
// then, when the counts or the events could not be written (a key of another type), the error.
const char* const kSettleSource = R"lua(
local group, now, nl, emax, ni = ARGV[1], ARGV[2], tonumber(ARGV[3]), ARGV[4], tonumber(ARGV[5])
local live, holders = {}, redis.call('MGET', unpack(KEYS, 6, 5 + nl))
for l = 1, nl do live[l] = holders[l] == ARGV[5 + l] end
local items, at, k, keys, known = {}, 6 + nl, 6 + nl, {}, {}
for i = 1, ni do
  local it = {slot = tonumber(ARGV[at]), entry = ARGV[at + 1], id = ARGV[at + 2], idx = ARGV[at + 3],
              single = ARGV[at + 4] == '1', state = ARGV[at + 5], err = ARGV[at + 6], ttl = ARGV[at + 7],
              wait = ARGV[at + 8], report = ARGV[at + 9] == '1', event = ARGV[at + 10], np = tonumber(ARGV[at + 11]),
              parts = at + 12, key = KEYS[k]}
  k = k + 1
  it.msgids = k
  if it.report then
    for p = 0, it.np - 1 do if ARGV[it.parts + 2 * p] ~= '' then k = k + 1 end end
  end
  local owned = live[it.slot]
  if not owned then
    local pending = redis.call('XPENDING', KEYS[1], group, it.entry, it.entry, 1)[1]
    owned = pending ~= nil and pending[2] == ARGV[5 + it.slot]
  end
  it.owned = owned
  if not known[it.key] then known[it.key] = true keys[#keys + 1] = it.key end
  items[i] = it
  at = it.parts + 2 * it.np
end
local present = {}
if redis.call('EXISTS', unpack(keys)) == #keys then
  for _, key in ipairs(keys) do present[key] = true end
else
  for _, key in ipairs(keys) do present[key] = redis.call('EXISTS', key) == 1 end
end
-- An entry under a held lease is pending under it unless its outcome was stored before, which
-- deleted it from the stream in the same script: one XACK for them all, and only when it acked
-- fewer than it was given, which ones were there.
local leased, seen = {}, {}
for _, it in ipairs(items) do
  if live[it.slot] and not seen[it.entry] then
    seen[it.entry], it.leased = true, true
    leased[#leased + 1] = it.entry
  end
end
local all = #leased > 0 and redis.call('XACK', KEYS[1], group, unpack(leased)) == #leased
local acked, moved, out, told, events = {}, {}, {}, nil, 0
for i, it in ipairs(items) do
  out[i] = 0
  local took
  if it.leased then
    took = all or #redis.call('XRANGE', KEYS[1], it.entry, it.entry) > 0
  else
    took = it.owned and not live[it.slot] and redis.call('XACK', KEYS[1], group, it.entry) == 1
  end
  if took then
    acked[#acked + 1] = it.entry
    moved[it.state] = (moved[it.state] or 0) + 1
    out[i] = present[it.key] and 1 or 2
    if it.state == '0' then
      local e = redis.call('XRANGE', KEYS[1], it.entry, it.entry)[1]
      if e then redis.call('ZADD', KEYS[5], it.wait, it.id .. ' ' .. it.idx .. ' ' .. cmsgpack.pack(e[2])) end
      if present[it.key] then redis.call('HSET', it.key, it.idx, '0 ' .. it.err .. ' ' .. now .. ' -') end
    else
      if present[it.key] then
        local fields = {it.idx, it.state .. ' ' .. it.err .. ' ' .. now .. ' -'}
        if it.np > 0 then
          local parts = {}
          for p = 0, it.np - 1 do parts[p + 1] = {ARGV[it.parts + 2 * p], tonumber(ARGV[it.parts + 2 * p + 1])} end
          fields[3], fields[4] = 'p' .. it.idx, cmsgpack.pack(parts)
        end
        redis.call('HSET', it.key, unpack(fields))
        if it.report then
          redis.call('ZADD', KEYS[4], now, it.id .. ' ' .. it.idx)
          local m = it.msgids
          for p = 0, it.np - 1 do
            if ARGV[it.parts + 2 * p] ~= '' then
              redis.call('SET', KEYS[m], it.id .. ' ' .. it.idx .. ' ' .. p, 'PX', it.wait)
              m = m + 1
            end
          end
        else
          settled(it.key, it.single, it.ttl)
        end
      end
      -- The counts and events only tell what is stored: were their keys of another type, the
      -- outcomes are still stored whole (and the write is logged as failed).
      if it.event ~= '' and not told then
        local added = redis.pcall('XADD', KEYS[3], '*', 'j', it.event)
        if type(added) == 'table' and added.err then told = added.err else events = events + 1 end
      end
    end
  end
end
-- Trimmed once for the batch.
if events > 0 then redis.call('XTRIM', KEYS[3], 'MAXLEN', '~', emax) end
if #acked > 0 then
  redis.call('XDEL', KEYS[1], unpack(acked))
  local counted = redis.pcall('HINCRBY', KEYS[2], '1', -#acked)
  if type(counted) == 'table' and counted.err then
    told = told or counted.err
  else
    for state, count in pairs(moved) do redis.call('HINCRBY', KEYS[2], state, count) end
  end
end
if told then out[#out + 1] = told end
return out
)lua";

// KEYS: queue, delayed, then per recipient due its message's key. ARGV: now, then per recipient
// its member of the delayed set ("ID RECIPIENT FIELDS") and its recipient. Due recipients go
// back onto the queue; returns how many.
const char* const kDueSource = R"lua(
local count = 0
for i = 2, #ARGV, 2 do
  local member, idx, key = ARGV[i], ARGV[i + 1], KEYS[2 + i / 2]
  if redis.call('ZREM', KEYS[2], member) == 1 then
    local fields = cmsgpack.unpack(string.match(member, '^%S+ %d+ (.*)$'))
    local entry = redis.call('XADD', KEYS[1], '*', unpack(fields))
    local st, err, up = recipient(redis.call('HGET', key, idx))
    if st then redis.call('HSET', key, idx, st .. ' ' .. err .. ' ' .. up .. ' ' .. entry) end
    count = count + 1
  end
end
return count
)lua";

// KEYS: queue, counts, delayed. ARGV: group, token, now, then the entries the link knows of.
// After a claim whose answer was lost: what is pending under the token and unknown to the link
// was never handed out, so never sent; it goes back to the queue (via the delayed set).
const char* const kRecoverUnseenSource = R"lua(
local known = {}
for i = 4, #ARGV do known[ARGV[i]] = true end
local back = {}
for _, pending in ipairs(redis.call('XPENDING', KEYS[1], ARGV[1], '-', '+', 100000, ARGV[2])) do
  if not known[pending[1]] then back[#back + 1] = pending[1] end
end
for _, id in ipairs(back) do
  local e = redis.call('XRANGE', KEYS[1], id, id)[1]
  if e then redis.call('ZADD', KEYS[3], ARGV[3], e[2][2] .. ' ' .. e[2][4] .. ' ' .. cmsgpack.pack(e[2])) end
  redis.call('XACK', KEYS[1], ARGV[1], id)
  redis.call('XDEL', KEYS[1], id)
end
if #back > 0 then
  redis.call('HINCRBY', KEYS[2], '1', -#back)
  redis.call('HINCRBY', KEYS[2], '0', #back)
end
return #back
)lua";

// KEYS: counts, events, awaiting, seen, the Msg_Id's key, and the message's key when it was
// read to name one. ARGV: what the Msg_Id's key held when read ('' for nothing), msg_id, stat,
// submit time, done time, now, account, events kept, ttl of the settled message, how long a
// delivery is remembered. The part gets the report; once every part of an accepted recipient
// has one, it is delivered or undelivered. An unmatched one sent again by the gateway (seen) is
// told once. -1 when the Msg_Id's key changed since it was read (read it again).
const char* const kReportSource = R"lua(
local ref, msgid, stat, now, account, emax = ARGV[1], ARGV[2], ARGV[3], ARGV[6], ARGV[7], ARGV[8]
local stored = redis.call('GET', KEYS[5])
if (stored or '') ~= ref then return -1 end
if not stored then
  if redis.call('SET', KEYS[4], '1', 'NX', 'PX', ARGV[10]) then
    event(KEYS[2], emax, cjson.encode({type = 'report_unmatched', account = account, msg_id = msgid, stat = stat,
                                       done_time = ARGV[5], at_ms = tonumber(now)}))
  end
  return 0
end
local id, idx, part = string.match(ref, '^(%S+) (%d+) (%d+)$')
local key = KEYS[6]
local f = redis.call('HMGET', key, idx, 'p' .. idx, 'to', 'n')
local st, err = recipient(f[1])
if not st or not f[2] then return 1 end
local parts = cmsgpack.unpack(f[2])
local mine = parts[tonumber(part) + 1]
if not mine then return 1 end
mine[3], mine[4], mine[5], mine[6] = stat, ARGV[4], ARGV[5], tonumber(now)
redis.call('HSET', key, 'p' .. idx, cmsgpack.pack(parts))
if st ~= '2' then return 1 end
local all, delivered, listed = true, true, {}
for _, p in ipairs(parts) do
  local s = p[3] or ''
  if s == '' then all = false end
  if s ~= 'DELIVRD' then delivered = false end
  listed[#listed + 1] = {msg_id = p[1], result = p[2], stat = s}
end
if not all then return 1 end
local final, name = 5, 'undelivered'
if delivered then final, name = 4, 'delivered' end
redis.call('HSET', key, idx, final .. ' ' .. err .. ' ' .. now .. ' -')
redis.call('HINCRBY', KEYS[1], '2', -1)
redis.call('HINCRBY', KEYS[1], tostring(final), 1)
redis.call('ZREM', KEYS[3], id .. ' ' .. idx)
settled(key, tonumber(f[4]) == 1, ARGV[9])
event(KEYS[2], emax, cjson.encode({type = 'report', account = account, message_id = id,
                                   to = cmsgpack.unpack(f[3])[tonumber(idx) + 1], state = name, at_ms = tonumber(now),
                                   stat = stat, submit_time = ARGV[4], done_time = ARGV[5], parts = listed}))
return 1
)lua";

// KEYS: counts, events, awaiting, then per recipient its message's key. ARGV: now, account,
// events kept, ttl of the settled message, then per recipient its member of awaiting and its
// recipient. Accepted recipients that waited too long for their report become no_report.
const char* const kExpireSource = R"lua(
local now, account, emax, ttl = ARGV[1], ARGV[2], ARGV[3], ARGV[4]
local count = 0
for i = 5, #ARGV, 2 do
  local member, idx, key = ARGV[i], ARGV[i + 1], KEYS[3 + (i - 3) / 2]
  if redis.call('ZREM', KEYS[3], member) == 1 then
    local f = redis.call('HMGET', key, idx, 'to', 'n')
    local st, err = recipient(f[1])
    if st == '2' then
      redis.call('HSET', key, idx, '6 ' .. err .. ' ' .. now .. ' -')
      redis.call('HINCRBY', KEYS[1], '2', -1)
      redis.call('HINCRBY', KEYS[1], '6', 1)
      settled(key, tonumber(f[3]) == 1, ttl)
      event(KEYS[2], emax, cjson.encode({type = 'outcome', account = account, message_id = string.match(member, '^%S+'),
                                         to = cmsgpack.unpack(f[2])[tonumber(idx) + 1], state = 'no_report',
                                         at_ms = tonumber(now)}))
      count = count + 1
    end
  end
end
return count
)lua";

// KEYS: the message's key, the queue. ARGV: group. {report, created, {to, state, error, updated,
// {{msg_id, error, stat, submit, done, report ms}...}} per recipient}, or nil. A queued recipient
// whose entry is pending is being sent.
const char* const kFindSource = R"lua(
local flat = redis.call('HGETALL', KEYS[1])
if #flat == 0 then return false end
local h = {}
for i = 1, #flat, 2 do h[flat[i]] = flat[i + 1] end
local tos = h['to'] and cmsgpack.unpack(h['to']) or {}
local out = {h['r'] or '0', h['t'] or '0'}
for i = 0, tonumber(h['n'] or '0') - 1 do
  local st, err, up, entry = recipient(h[tostring(i)])
  if st == '0' and entry ~= '-' and redis.call('XPENDING', KEYS[2], ARGV[1], entry, entry, 1)[1] then st = '1' end
  local parts = {}
  if h['p' .. i] then
    for _, p in ipairs(cmsgpack.unpack(h['p' .. i])) do
      parts[#parts + 1] = {p[1] or '', tostring(p[2] or 0), p[3] or '', p[4] or '', p[5] or '', tostring(p[6] or 0)}
    end
  end
  out[#out + 1] = {tos[i + 1] or '', st or '0', err or '0', up or '0', parts}
end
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

// KEYS: the instances' set, this instance's heartbeat key, then the heartbeat keys of the
// instances it last saw. ARGV: instance, its JSON, now, ttl ms, then the ids of those keys.
// Returns the instances' ids and the JSON of those it was given keys of.
const char* const kHeartbeatSource = R"lua(
local now, ttl = tonumber(ARGV[3]), tonumber(ARGV[4])
redis.call('SET', KEYS[2], ARGV[2], 'PX', ttl)
redis.call('ZADD', KEYS[1], now, ARGV[1])
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', now - ttl)
local bodies = {}
for i = 3, #KEYS do
  local body = redis.call('GET', KEYS[i])
  if body then bodies[#bodies + 1] = body end
end
return {redis.call('ZRANGE', KEYS[1], 0, -1), bodies}
)lua";

// KEYS: events, and seen when the message's deliveries are known. ARGV: event JSON, events kept,
// how long a delivery is remembered. A message the gateway sent again (seen) is stored once.
const char* const kMoSource = R"lua(
if KEYS[2] and not redis.call('SET', KEYS[2], '1', 'NX', 'PX', ARGV[3]) then return 0 end
event(KEYS[1], ARGV[2], ARGV[1])
return 1
)lua";

}  // namespace

const std::vector<std::string>& Sources() {
    static const std::vector<std::string> sources = {
        std::string(kCommon) + kEnqueueSource,
        kClaimSource,
        std::string(kCommon) + kSettleSource,
        std::string(kCommon) + kReportSource,
        std::string(kCommon) + kExpireSource,
        std::string(kCommon) + kFindSource,
        kLeaseRenewSource,
        kLeaseReleaseSource,
        kHeartbeatSource,
        std::string(kCommon) + kMoSource,
        kReleaseSource,
        kWithdrawSource,
        std::string(kCommon) + kDueSource,
        kRecoverUnseenSource,
    };
    return sources;
}

}  // namespace brenvik::relay::redis_scripts
