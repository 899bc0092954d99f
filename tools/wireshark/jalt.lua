-- Wireshark dissector for the jalt multicast transport.
--
-- Every datagram starts with a 20-byte header (big-endian fields):
--   0 type | 1 subtype | 2-3 stream_id | 4-5 payload_len | 6-7 msg_len |
--   8-11 seq_no | 12-15 block_no | 16-17 block_index | 18-19 checksum
-- The checksum covers bytes 0..17: 16-bit words formed first byte low, summed,
-- carries folded, ones' complement, stored big-endian.
--
-- Use:  wireshark -X lua_script:jalt.lua   (or copy it into the plugin folder)
--       tshark -X lua_script:jalt.lua -o jalt.port:7000 -r capture.pcap
-- With jalt.port 0 (the default) datagrams are found heuristically: at least
-- 20 bytes, a known packet type, payload_len matching the datagram and a
-- correct header checksum. The jalt.k preference (default 4) names the
-- position of redundancy packets within their block.

local jalt = Proto("jalt", "jalt multicast transport")

local packet_types = {
  [0] = "JALT_LR data",
  [1] = "JALT_UR data",
  [2] = "JALT_LR redundancy",
  [4] = "control",
}
local socket_types = { [0] = "JALT_LR", [1] = "JALT_UR", [2] = "JALT_LR", [4] = "either" }

local f = jalt.fields
f.type = ProtoField.uint8("jalt.type", "Packet type", base.DEC, packet_types)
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
f.payload = ProtoField.bytes("jalt.payload", "Payload")

local e_bad_checksum = ProtoExpert.new("jalt.checksum.bad", "Bad header checksum",
  expert.group.CHECKSUM, expert.severity.ERROR)
local e_bad_len = ProtoExpert.new("jalt.payload_len.bad", "Payload length does not match the datagram",
  expert.group.MALFORMED, expert.severity.WARN)
local e_bad_type = ProtoExpert.new("jalt.type.unknown", "Unknown packet type",
  expert.group.MALFORMED, expert.severity.WARN)
jalt.experts = { e_bad_checksum, e_bad_len, e_bad_type }

jalt.prefs.port = Pref.uint("UDP port", 0, "UDP port to decode as jalt (0: heuristic only)")
jalt.prefs.k = Pref.uint("Data packets per block (k)", 4, "Used to name redundancy positions")
jalt.prefs.files = Pref.bool("Decode file messages", false,
  "Decode the object header of jalt-push messages (docs/file-distribution.md)")

-- The object header of jalt-push at the start of a message: in the data
-- packet at block position 0; the fields that fit in that packet.
local file_kinds = { [0] = "chunk", [1] = "descriptor" }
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
  for _, l in ipairs(layout) do
    if l[2] + l[3] <= n then t:add(ff[l[1]], tvb(l[2], l[3])) end
  end
  local info = " [file " .. kind
  if n >= 12 then info = info .. " object " .. tvb(8, 4):uint() end
  if kind == "chunk" and n >= 32 then info = info .. " @" .. tvb(24, 8):uint64():tonumber() end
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
  local ptype = tvb(0, 1):uint()
  local ti = t:add(f.type, tvb(0, 1))
  if packet_types[ptype] == nil then ti:add_proto_expert_info(e_bad_type) end
  t:add(f.subtype, tvb(1, 1))
  t:add(f.stream_id, tvb(2, 2))
  local pl = tvb(4, 2):uint()
  local pli = t:add(f.payload_len, tvb(4, 2))
  if pl ~= len - 20 then pli:add_proto_expert_info(e_bad_len) end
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

  local k = jalt.prefs.k
  local info
  if ptype == 2 then
    t:add(f.redundancy, true):set_generated()
    local pos = index - k
    if pos >= 0 then
      t:add(f.fec_index, pos):set_generated()
      t:add(f.position, string.format("redundancy %d (index %d, k = %d)", pos, index, k)):set_generated()
    else
      t:add(f.position, string.format("redundancy at index %d (below k = %d)", index, k)):set_generated()
    end
    info = string.format("LR redundancy seq=%u block=%u index=%u (r%d)", seq, block, index, pos)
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
  if stored ~= calc then info = info .. " [bad checksum]" end
  pinfo.cols.info = info
  if len > 20 then t:add(f.payload, tvb(20, len - 20)) end
  if jalt.prefs.files and ptype == 0 and index == 0 and len > 20 then
    local file_info = dissect_file(tvb(20, len - 20):tvb(), tree)
    if file_info then pinfo.cols.info = info .. file_info end
  end
  return len
end

function jalt.dissector(tvb, pinfo, tree)
  return dissect(tvb, pinfo, tree)
end

-- Heuristic: a known type, a matching payload length and a good checksum.
local function heuristic(tvb, pinfo, tree)
  local len = tvb:len()
  if len < 20 then return false end
  if packet_types[tvb(0, 1):uint()] == nil then return false end
  if tvb(4, 2):uint() ~= len - 20 then return false end
  if tvb(18, 2):uint() ~= header_checksum(tvb) then return false end
  dissect(tvb, pinfo, tree)
  return true
end
jalt:register_heuristic("udp", heuristic)

local registered_port = 0
function jalt.prefs_changed()
  local udp = DissectorTable.get("udp.port")
  if registered_port ~= 0 then udp:remove(registered_port, jalt) end
  registered_port = jalt.prefs.port
  if registered_port ~= 0 then udp:add(registered_port, jalt) end
end
