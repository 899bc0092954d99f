-- Wireshark dissector for the jalt multicast transport.
--
-- Every datagram starts with a 20-byte header (big-endian fields):
--   0 type | 1 subtype | 2-3 stream_id | 4-5 payload_len | 6-7 msg_len |
--   8-11 seq_no | 12-15 block_no | 16-17 block_index | 18-19 checksum
-- The checksum covers bytes 0..17: 16-bit words formed first byte low, summed,
-- carries folded, ones' complement, stored big-endian.
--
-- Use:  wireshark -X lua_script:jalt.lua   (or copy it into the plugin folder)
--       tshark -X lua_script:jalt.lua -r capture.pcap
--       tshark -X lua_script:jalt.lua -o jalt.port:9501 -r capture.pcap
-- Datagrams are found heuristically on any port: at least 20 bytes, a known
-- packet type, payload_len matching the datagram and a correct header
-- checksum. On the ports of jalt.first_ports (default 7000-7009, which
-- Wireshark gives to AFS) a datagram that passes these checks is taken as
-- jalt before that port's own dissector sees it; on other ports claimed by a
-- dissector, add -o udp.try_heuristic_first:TRUE or set jalt.port.
-- jalt.port decodes every datagram of one port as jalt.
--
-- Sequence gaps within a stream (one sender address and port and one stream
-- id) are marked in the expert info. Redundancy packets are told by their
-- packet type; their position in the redundancy part of the block is their
-- index less k, where k is the jalt.k preference, or when that is 0 (the
-- default) what the stream shows: k = ceil(msg_len / k) fixes k to a range
-- (often one value), above the highest data index and at most the lowest
-- redundancy index seen.
--
-- Secured packets (the secure mode) carry flags in the type byte: 128, the
-- packet is authenticated, and 64 with it, its payload is encrypted. Such a
-- packet ends in a 24-byte trailer after its payload_len payload bytes: an
-- 8-byte session id and a 16-byte tag, shown as fields; an encrypted payload
-- is marked and not decoded further.

local jalt = Proto("jalt", "jalt multicast transport")

local packet_types = {
  [0] = "JALT_LR data",
  [1] = "JALT_UR data",
  [2] = "JALT_LR redundancy",
  [4] = "control",
}
local socket_types = { [0] = "JALT_LR", [1] = "JALT_UR", [2] = "JALT_LR", [4] = "either" }

-- The type byte of a secured packet: the flags, and the packet type below.
local SECURED, ENCRYPTED, TRAILER = 128, 64, 24
local function split_type(raw)
  if raw < SECURED then return raw, false, false end
  local rest = raw - SECURED
  if rest >= ENCRYPTED then return rest - ENCRYPTED, true, true end
  return rest, true, false
end

local f = jalt.fields
f.type = ProtoField.uint8("jalt.type", "Packet type", base.DEC)
f.secured = ProtoField.bool("jalt.secured", "Secured (authenticated)")
f.encrypted = ProtoField.bool("jalt.encrypted", "Payload encrypted")
f.session_id = ProtoField.bytes("jalt.session_id", "Session id")
f.tag = ProtoField.bytes("jalt.tag", "Authentication tag")
f.subtype = ProtoField.uint8("jalt.subtype", "Subtype", base.DEC)
f.stream_id = ProtoField.uint16("jalt.stream_id", "Stream id", base.HEX)
f.payload_len = ProtoField.uint16("jalt.payload_len", "Payload length", base.DEC)
f.msg_len = ProtoField.uint16("jalt.msg_len", "Message length", base.DEC)
f.seq_no = ProtoField.uint32("jalt.seq_no", "Sequence number", base.DEC)
f.block_no = ProtoField.uint32("jalt.block_no", "Block number", base.DEC)
f.block_index = ProtoField.uint16("jalt.block_index", "Block index", base.DEC)
f.checksum = ProtoField.uint16("jalt.checksum", "Header checksum", base.HEX)
f.checksum_status = ProtoField.string("jalt.checksum.status", "Checksum status")
f.checksum_calc = ProtoField.uint16("jalt.checksum.calculated", "Calculated checksum", base.HEX)
f.socket_type = ProtoField.string("jalt.socket_type", "Socket type")
f.redundancy = ProtoField.bool("jalt.redundancy", "Redundancy packet")
f.fec_index = ProtoField.uint16("jalt.fec_index", "Redundancy position (block index - k)", base.DEC)
f.position = ProtoField.string("jalt.position", "Position in block")
f.k = ProtoField.uint16("jalt.k", "Data packets per block (k)", base.DEC)
f.seq_gap = ProtoField.uint32("jalt.seq_gap", "Packets missing before this one", base.DEC)
f.payload = ProtoField.bytes("jalt.payload", "Payload")

local e_bad_checksum = ProtoExpert.new("jalt.checksum.bad", "Bad header checksum",
  expert.group.CHECKSUM, expert.severity.ERROR)
local e_bad_len = ProtoExpert.new("jalt.payload_len.bad", "Payload length does not match the datagram",
  expert.group.MALFORMED, expert.severity.WARN)
local e_bad_type = ProtoExpert.new("jalt.type.unknown", "Unknown packet type",
  expert.group.MALFORMED, expert.severity.WARN)
local e_seq_gap = ProtoExpert.new("jalt.seq_gap.expert", "Sequence gap",
  expert.group.SEQUENCE, expert.severity.WARN)
local e_seq_back = ProtoExpert.new("jalt.seq_back", "Sequence number not above the last one (late or repeated)",
  expert.group.SEQUENCE, expert.severity.NOTE)
jalt.experts = { e_bad_checksum, e_bad_len, e_bad_type, e_seq_gap, e_seq_back }

jalt.prefs.port = Pref.uint("UDP port", 0, "UDP port to decode as jalt (0: heuristic only)")
jalt.prefs.first_ports = Pref.range("Ports tried as jalt first", "7000-7009",
  "Ports claimed by another dissector on which a datagram that passes the jalt checks is jalt", 65535)
jalt.prefs.k = Pref.uint("Data packets per block (k)", 0,
  "Names redundancy positions; 0: the lowest redundancy index seen in the stream")

-- What the first pass over the capture learnt, per stream and per frame: the
-- last sequence number and the lowest redundancy index of each stream, and
-- for each frame its gap and the k used for it. Later passes (and a redraw)
-- read the frame's record, so the marks do not depend on the order frames
-- are looked at in.
local streams, frames = {}, {}
function jalt.init()
  streams, frames = {}, {}
end

-- k as far as the frame (message and packet lengths) and its stream (data
-- and redundancy indexes seen) tell it, or nil.
local function guess_k(st, msg_len, payload_len)
  local lo, hi = 1, 255
  if payload_len > 0 and msg_len > 0 then
    lo = math.ceil(msg_len / payload_len)
    if payload_len > 1 then hi = math.ceil(msg_len / (payload_len - 1)) - 1 end
  end
  if st.max_data ~= nil and st.max_data + 1 > lo then lo = st.max_data + 1 end
  if st.min_fec ~= nil and st.min_fec < hi then hi = st.min_fec end
  if lo <= hi then return hi == 255 and lo or hi end
  return st.min_fec
end

local function learn(pinfo, ptype, stream_id, seq, index, msg_len, payload_len)
  local rec = frames[pinfo.number]
  if rec then return rec end
  rec = { gap = 0, back = false }
  local key = tostring(pinfo.src) .. ":" .. tostring(pinfo.src_port) .. "/" .. stream_id
  local st = streams[key]
  if st == nil then
    st = {}
    streams[key] = st
  end
  if ptype == 0 or ptype == 1 or ptype == 2 then
    if seq == 1 then
      st.last = nil  -- a new numbering
      st.min_fec, st.max_data = nil, nil
    end
    if st.last ~= nil then
      if seq > st.last + 1 then
        rec.gap = seq - st.last - 1
        rec.expected = st.last + 1
      elseif seq <= st.last then
        rec.back = true
      end
    end
    if st.last == nil or seq > st.last then st.last = seq end
    if ptype == 2 and (st.min_fec == nil or index < st.min_fec) then st.min_fec = index end
    if ptype == 0 and (st.max_data == nil or index > st.max_data) then st.max_data = index end
    if ptype == 2 then rec.k = guess_k(st, msg_len, payload_len) end
  end
  frames[pinfo.number] = rec
  return rec
end

jalt.prefs.files = Pref.bool("Decode file messages", false,
  "Decode the object header of jalt-push messages (docs/file-distribution.md)")

-- The object header of jalt-push at the start of a message: in the data
-- packet at block position 0; the fields that fit in that packet.
local file_kinds = { [0] = "chunk", [1] = "descriptor", [2] = "attributes", [3] = "entry", [4] = "symbol" }
local ff = {
  kind = ProtoField.string("jalt.file.kind", "File message"),
  version = ProtoField.uint8("jalt.file.version", "Version", base.DEC),
  name_len = ProtoField.uint16("jalt.file.name_len", "Name length", base.DEC),
  object_id = ProtoField.uint32("jalt.file.object_id", "Object id", base.DEC),
  round = ProtoField.uint16("jalt.file.round", "Round", base.DEC),
  flags = ProtoField.uint16("jalt.file.flags", "Flags (1: final)", base.HEX),
  object_size = ProtoField.uint64("jalt.file.object_size", "Object size", base.DEC),
  offset = ProtoField.uint64("jalt.file.offset", "Chunk offset", base.DEC),
  length = ProtoField.uint32("jalt.file.length", "Length", base.DEC),
  -- A symbol of the object-level code (version 2).
  code_K = ProtoField.uint8("jalt.file.code_K", "Data symbols per group (K)", base.DEC),
  code_k = ProtoField.uint8("jalt.file.code_k", "Data symbols of this group (k)", base.DEC),
  position = ProtoField.uint8("jalt.file.position", "Symbol position (below k: data; K..254: repair)", base.DEC),
  wire = ProtoField.uint64("jalt.file.wire", "Sender's wire bytes so far", base.DEC),
}
for k, v in pairs(ff) do f["file_" .. k] = v end

local function dissect_file(tvb, tree)
  local n = tvb:len()
  if n < 6 or tvb(0, 4):string() ~= "JLTF" then return nil end
  local kind = file_kinds[tvb(5, 1):uint()] or "unknown"
  local t = tree:add(jalt, tvb(0, n), "jalt file message (" .. kind .. ")")
  t:add(ff.kind, tvb(5, 1), kind)
  t:add(ff.version, tvb(4, 1))
  local layout = { { "name_len", 6, 2 }, { "object_id", 8, 4 }, { "round", 12, 2 }, { "flags", 14, 2 },
    { "object_size", 16, 8 }, { "offset", 24, 8 }, { "length", 32, 4 } }
  if kind == "symbol" then
    for _, l in ipairs({ { "code_K", 36, 1 }, { "code_k", 37, 1 }, { "position", 38, 1 }, { "wire", 40, 8 } }) do
      table.insert(layout, l)
    end
  end
  for _, l in ipairs(layout) do
    if l[2] + l[3] <= n then t:add(ff[l[1]], tvb(l[2], l[3])) end
  end
  local info = " [file " .. kind
  if n >= 12 then info = info .. " object " .. tvb(8, 4):uint() end
  if kind == "chunk" and n >= 32 then info = info .. " @" .. tvb(24, 8):uint64():tonumber() end
  if kind == "symbol" and n >= 39 then info = info .. " @" .. tvb(24, 8):uint64():tonumber() .. " #" .. tvb(38, 1):uint() end
  return info .. "]"
end

-- The header checksum of the 18 bytes at the start of tvb.
local function header_checksum(tvb)
  local sum = 0
  for i = 0, 16, 2 do
    sum = sum + tvb(i, 1):uint() + tvb(i + 1, 1):uint() * 256
  end
  -- Plain arithmetic: the Lua of Wireshark 4.0 (5.2) has no bit operators.
  sum = sum % 65536 + math.floor(sum / 65536)
  sum = sum + math.floor(sum / 65536)
  return 65535 - sum % 65536
end

local function dissect(tvb, pinfo, tree)
  local len = tvb:len()
  if len < 20 then return 0 end
  pinfo.cols.protocol = "JALT"
  local t = tree:add(jalt, tvb(0, len), "jalt")
  local ptype, secured, encrypted = split_type(tvb(0, 1):uint())
  local label = (packet_types[ptype] or "unknown") ..
    (encrypted and ", secured, encrypted" or (secured and ", secured" or ""))
  local ti = t:add(f.type, tvb(0, 1)):append_text(" (" .. label .. ")")
  if packet_types[ptype] == nil then ti:add_proto_expert_info(e_bad_type) end
  if secured then
    t:add(f.secured, true):set_generated()
    t:add(f.encrypted, encrypted):set_generated()
  end
  local trailer = secured and TRAILER or 0
  t:add(f.subtype, tvb(1, 1))
  t:add(f.stream_id, tvb(2, 2))
  local pl = tvb(4, 2):uint()
  local pli = t:add(f.payload_len, tvb(4, 2))
  if pl ~= len - 20 - trailer then pli:add_proto_expert_info(e_bad_len) end
  t:add(f.msg_len, tvb(6, 2))
  local seq = tvb(8, 4):uint()
  t:add(f.seq_no, tvb(8, 4))
  local block = tvb(12, 4):uint()
  t:add(f.block_no, tvb(12, 4))
  local index = tvb(16, 2):uint()
  t:add(f.block_index, tvb(16, 2))
  local stored = tvb(18, 2):uint()
  local calc = header_checksum(tvb)
  local ci = t:add(f.checksum, tvb(18, 2))
  if stored == calc then
    t:add(f.checksum_status, "Good")
  else
    t:add(f.checksum_status, "Bad")
    t:add(f.checksum_calc, calc):set_generated()
    ci:add_proto_expert_info(e_bad_checksum)
  end
  t:add(f.socket_type, socket_types[ptype] or "unknown"):set_generated()

  -- A header with a bad checksum says nothing reliable about its stream.
  local rec = { gap = 0, back = false }
  if stored == calc then rec = learn(pinfo, ptype, tvb(2, 2):uint(), seq, index, tvb(6, 2):uint(), pl) end
  if rec.gap > 0 then
    local gi = t:add(f.seq_gap, rec.gap):set_generated()
    gi:add_proto_expert_info(e_seq_gap, string.format(
      "Sequence gap: %u packet(s) missing before this one (expected seq %u)", rec.gap, rec.expected))
  elseif rec.back then
    t:add_proto_expert_info(e_seq_back)
  end

  local k, k_from = jalt.prefs.k, "preference"
  if k == 0 then k, k_from = rec.k, "from the stream" end
  local info
  if ptype == 2 then
    t:add(f.redundancy, true):set_generated()
    local pos = k and index - k
    if pos and pos >= 0 then
      t:add(f.k, k):set_generated()
      t:add(f.fec_index, pos):set_generated()
      t:add(f.position, string.format("redundancy %d (index %d, k = %d %s)", pos, index, k, k_from)):set_generated()
      info = string.format("LR redundancy seq=%u block=%u index=%u (r%d)", seq, block, index, pos)
    else
      t:add(f.position, string.format("redundancy at index %d", index)):set_generated()
      info = string.format("LR redundancy seq=%u block=%u index=%u", seq, block, index)
    end
  elseif ptype == 0 then
    t:add(f.redundancy, false):set_generated()
    t:add(f.position, string.format("data %d", index)):set_generated()
    info = string.format("LR data seq=%u block=%u index=%u", seq, block, index)
  elseif ptype == 1 then
    info = string.format("UR data seq=%u block=%u", seq, block)
  elseif ptype == 4 then
    info = string.format("control subtype=%u seq=%u", tvb(1, 1):uint(), seq)
  else
    info = string.format("type %u", ptype)
  end
  if encrypted then info = "encrypted " .. info elseif secured then info = "secured " .. info end
  if stored ~= calc then info = info .. " [bad checksum]" end
  if rec.gap > 0 then info = info .. string.format(" [%u missing]", rec.gap) end
  pinfo.cols.info = info
  local body = len - 20
  if secured and pl + TRAILER == body then
    body = pl
    t:add(f.session_id, tvb(20 + pl, 8))
    t:add(f.tag, tvb(28 + pl, 16))
  end
  if body > 0 then
    local pi = t:add(f.payload, tvb(20, body))
    if encrypted then pi:append_text(" (encrypted)") end
  end
  if jalt.prefs.files and not encrypted and ptype == 0 and index == 0 and body > 0 then
    local file_info = dissect_file(tvb(20, body):tvb(), tree)
    if file_info then pinfo.cols.info = info .. file_info end
  end
  return len
end

-- The heuristic's test: a known type, a matching payload length and a good
-- checksum.
local function looks_like_jalt(tvb)
  local len = tvb:len()
  if len < 20 then return false end
  local ptype, secured = split_type(tvb(0, 1):uint())
  if packet_types[ptype] == nil then return false end
  if tvb(4, 2):uint() ~= len - 20 - (secured and TRAILER or 0) then return false end
  return tvb(18, 2):uint() == header_checksum(tvb)
end

local function heuristic(tvb, pinfo, tree)
  if not looks_like_jalt(tvb) then return false end
  dissect(tvb, pinfo, tree)
  return true
end
jalt:register_heuristic("udp", heuristic)

-- The dissectors of the first ports that jalt stands in front of.
local displaced = {}
local registered_port = 0

function jalt.dissector(tvb, pinfo, tree)
  local port = pinfo.match_uint
  if port ~= registered_port and displaced[port] ~= nil and not looks_like_jalt(tvb) then
    return displaced[port]:call(tvb, pinfo, tree)
  end
  if port ~= registered_port and displaced[port] == false and not looks_like_jalt(tvb) then
    return 0  -- nobody else claimed the port: let UDP show the data
  end
  return dissect(tvb, pinfo, tree)
end

-- "7000-7009,7100" as a list of ports.
local function ports_of(range)
  local list = {}
  for part in string.gmatch(tostring(range or ""), "[^,%s]+") do
    local a, b = string.match(part, "^(%d+)-(%d+)$")
    if a == nil then a = string.match(part, "^(%d+)$"); b = a end
    if a ~= nil then
      for p = tonumber(a), math.min(tonumber(b), 65535) do list[#list + 1] = p end
    end
  end
  return list
end

function jalt.prefs_changed()
  local udp = DissectorTable.get("udp.port")
  for port, old in pairs(displaced) do
    if old then udp:add(port, old) else udp:remove(port, jalt) end
  end
  displaced = {}
  if registered_port ~= 0 then udp:remove(registered_port, jalt) end
  registered_port = jalt.prefs.port
  for _, port in ipairs(ports_of(jalt.prefs.first_ports)) do
    if port ~= registered_port then
      displaced[port] = udp:get_dissector(port) or false
      udp:add(port, jalt)
    end
  end
  if registered_port ~= 0 then udp:add(registered_port, jalt) end
end
