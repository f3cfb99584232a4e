-- wj2rv_level2.lua: a Wireshark dissector for the SH (Shanghai) and SZ
-- (Shenzhen) Level-2 UDP feeds the wj2rv_level2 plug-in receives.
--
-- Load it for one run with  tshark -X lua_script:wj2rv_level2.lua ...  (or
-- wireshark -X ...), or copy it into the personal Lua plug-in folder
-- (~/.local/lib/wireshark/plugins/). Written against the Lua API of
-- Wireshark 3.6; tested with 4.0.
--
-- Each datagram to the SH port (preference wj2rv.sh_port, 10004) or the SZ
-- port (wj2rv.sz_port, 10003) is shown as the plug-in walks it: the 9-byte
-- header, then every record in order by the market's record table. Summary,
-- book and (SH) type-8 records show their fields under the names of the
-- plug-in's output record (px1 .. px4, total1, total2, count_field, scaled,
-- side1/side2 levels); prices as the decimal of the feed's thousandths.
-- What the plug-in would reject is marked with expert info. Whether a record
-- passes the plug-in's time test depends on the receiving host's local clock
-- at that moment, which a capture does not hold: the dissector does not try.
--
-- Each kind of fault has one expert info summary, the same in every packet,
-- so that Analyze › Expert Information and tshark -z expert count the faults
-- by kind; the packet's own byte, offset or lengths are in the text of the
-- item the expert info marks.

-- Wireshark's About › Plugins (and tshark -G plugins) shows the version: the
-- project's, as in CMakeLists.txt.
if set_plugin_info then
  set_plugin_info({
    version = "0.1.0",
    description = "Dissector of the SH and SZ Level-2 UDP feeds of the wj2rv_level2 plug-in",
    author = "The wj2rv_level2 authors",
  })
end

local wj = Proto("wj2rv", "WJ2RV Level-2 feed")

local header_size = 9
-- A receiver's first read takes datagrams of up to 4095 bytes, every later
-- read up to 4000; a longer datagram is dropped whole, undecoded.
local later_read_limit = 4000
local first_read_limit = 4095

-- ------------------------------------------------------------ record tables

-- Offsets count from the record's type character. `price` fields hold
-- unsigned 32-bit thousandths, `float`/`double` a total, `int64` 8 bytes
-- copied, `int32` 4 bytes copied, `scaled` an unsigned 32-bit value the
-- plug-in multiplies by 1000, `side` ten 12-byte levels (price, quantity).
local sh_summary = {
  { "code", 2 }, { "px4", 8, "price" }, { "px2", 12, "price" }, { "px3", 16, "price" },
  { "px1", 20, "price" }, { "total1", 24, "float" }, { "total2", 28, "int64" },
}
local sh_book = {
  { "code", 2 }, { "px2", 8, "price" }, { "px3", 12, "price" }, { "px4", 16, "price" },
  { "px1", 20, "price" }, { "total1", 24, "float" }, { "total2", 28, "int64" },
  { "count_field", 36, "int32" }, { "side1", 40, "side" }, { "side2", 160, "side" },
  { "unread", 280, 24 }, { "scaled", 304, "scaled" },
}
local sz_summary = {
  { "code", 2 }, { "unread", 8, 4 }, { "px4", 12, "price" }, { "px2", 16, "price" },
  { "px3", 20, "price" }, { "px1", 24, "price" }, { "total1", 28, "double" },
  { "total2", 36, "int64" },
}
local sz_book = {
  { "code", 2 }, { "unread", 8, 4 }, { "px2", 12, "price" }, { "px3", 16, "price" },
  { "px4", 20, "price" }, { "px1", 24, "price" }, { "total1", 28, "double" },
  { "total2", 36, "int64" }, { "count_field", 44, "int32" }, { "side1", 48, "side" },
  { "side2", 168, "side" }, { "unread", 288, 24 }, { "scaled", 312, "scaled" },
  { "unread", 316, 8 },
}

-- By type character: length, kind, layout. Every other byte is no type.
local markets = {
  SH = {
    name = "SH",
    types = {
      ["0"] = { 20, "skipped" }, ["1"] = { 36, "summary", sh_summary },
      ["2"] = { 308, "book", sh_book }, ["3"] = { 27, "skipped" },
      ["4"] = { 263, "skipped" }, ["5"] = { 223, "skipped" }, ["6"] = { 143, "skipped" },
      ["7"] = { 414, "skipped" }, ["8"] = { 35, "type8" }, ["9"] = { 10, "clock" },
    },
  },
  SZ = {
    name = "SZ",
    types = {
      ["0"] = { 20, "skipped" }, ["1"] = { 44, "summary", sz_summary },
      ["2"] = { 324, "book", sz_book }, ["3"] = { 28, "skipped" },
      ["4"] = { 414, "skipped" }, ["5"] = { 12, "skipped" }, ["6"] = { 10, "clock" },
      ["7"] = { 28, "skipped" }, ["8"] = { 8, "skipped" },
    },
  },
}

local kind_names = {
  clock = "Market clock", summary = "Summary record", book = "Book record",
  type8 = "Type-8 record", skipped = "Skipped record",
}

-- ------------------------------------------------------------------- fields

local f = {
  market = ProtoField.string("wj2rv.market", "Market"),
  records = ProtoField.uint32("wj2rv.records", "Whole records"),
  start = ProtoField.char("wj2rv.start", "Start byte"),
  header_rest = ProtoField.bytes("wj2rv.header_rest", "Header bytes 1..8 (not examined)"),
  record = ProtoField.none("wj2rv.record", "Record"),
  type = ProtoField.char("wj2rv.type", "Type"),
  length = ProtoField.uint16("wj2rv.length", "Length"),
  clock_date = ProtoField.int32("wj2rv.clock.date", "Date (YYYYMMDD)"),
  clock_time = ProtoField.uint32("wj2rv.clock.time", "Time (HHMMSS)"),
  clock_extra = ProtoField.uint8("wj2rv.clock.extra", "Last byte", base.HEX),
  hq_time = ProtoField.int32("wj2rv.clock.hq_time", "hq_time as records carry it"),
  code = ProtoField.string("wj2rv.code", "Code"),
  id = ProtoField.string("wj2rv.id", "ID"),
  px1 = ProtoField.double("wj2rv.px1", "px1"),
  px2 = ProtoField.double("wj2rv.px2", "px2"),
  px3 = ProtoField.double("wj2rv.px3", "px3"),
  px4 = ProtoField.double("wj2rv.px4", "px4"),
  total1 = ProtoField.double("wj2rv.total1", "total1"),
  total2 = ProtoField.int64("wj2rv.total2", "total2"),
  count_field = ProtoField.int32("wj2rv.count_field", "count_field"),
  scaled = ProtoField.double("wj2rv.scaled", "scaled"),
  side1_price = ProtoField.double("wj2rv.side1.price", "side1 price"),
  side1_quantity = ProtoField.int64("wj2rv.side1.quantity", "side1 quantity"),
  side2_price = ProtoField.double("wj2rv.side2.price", "side2 price"),
  side2_quantity = ProtoField.int64("wj2rv.side2.quantity", "side2 quantity"),
  t8_price = ProtoField.double("wj2rv.type8.price", "Price"),
  t8_quantity = ProtoField.int64("wj2rv.type8.quantity", "Quantity"),
  t8_side2_extra = ProtoField.int64("wj2rv.type8.side2_extra", "side2 extra quantity"),
  t8_side1_extra = ProtoField.int64("wj2rv.type8.side1_extra", "side1 extra quantity"),
  unread = ProtoField.bytes("wj2rv.unread", "Not read by the plug-in"),
  skipped = ProtoField.bytes("wj2rv.skipped", "Record body (skipped by the plug-in)"),
  undecoded = ProtoField.bytes("wj2rv.undecoded", "Undecoded bytes"),
}
local field_list = {}
for _, field in pairs(f) do field_list[#field_list + 1] = field end
wj.fields = field_list

-- The summaries, one per kind of fault: what it is and what the plug-in does.
local e = {
  bad_start = ProtoExpert.new("wj2rv.bad_start",
                              "Bad first byte, not '#': the plug-in logs a bad-packet line and "
                              .. "decodes nothing",
                              expert.group.MALFORMED, expert.severity.ERROR),
  bad_type = ProtoExpert.new("wj2rv.bad_type",
                             "No record type: the plug-in logs a bad-type line, delivers the "
                             .. "records before it and ignores the rest",
                             expert.group.MALFORMED, expert.severity.ERROR),
  cut = ProtoExpert.new("wj2rv.cut",
                        "Record cut short: the plug-in ends the datagram here without a log line",
                        expert.group.MALFORMED, expert.severity.ERROR),
  too_long = ProtoExpert.new("wj2rv.too_long",
                             "Longer than 4000 bytes: the plug-in drops it undecoded on every "
                             .. "read but a receiver's first, which takes up to 4095",
                             expert.group.PROTOCOL, expert.severity.WARN),
  too_long_any = ProtoExpert.new("wj2rv.too_long_any",
                                 "Longer than 4095 bytes: the plug-in drops it undecoded on "
                                 .. "every read",
                                 expert.group.PROTOCOL, expert.severity.ERROR),
}
wj.experts = { e.bad_start, e.bad_type, e.cut, e.too_long, e.too_long_any }

-- ------------------------------------------------------------------ helpers

-- A byte as text for labels: 0x58 'X', or 0x00 alone when not printable.
local function byte_text(value)
  if value >= 0x20 and value < 0x7f then
    return string.format("0x%02x '%s'", value, string.char(value))
  end
  return string.format("0x%02x", value)
end

local function clock_text(hhmmss)
  local h, m, s = math.floor(hhmmss / 10000), math.floor(hhmmss / 100) % 100, hhmmss % 100
  if h > 23 or m > 59 or s > 59 then return tostring(hhmmss) end
  return string.format("%02d:%02d:%02d", h, m, s)
end

-- The six code bytes as the output ID holds them: up to the first zero.
local function id_of(market, range)
  local raw = range:raw()
  local zero = raw:find("\0", 1, true)
  if zero then raw = raw:sub(1, zero - 1) end
  return market.name .. raw
end

local function add_price(tree, field, range)
  return tree:add(field, range, range:le_uint() / 1000)
end

-- Ten 12-byte levels at `range` (120 bytes), as side1/side2 of the record.
local function add_side(tree, name, range)
  local price_field, quantity_field = f[name .. "_price"], f[name .. "_quantity"]
  local side = tree:add(range, name)
  for i = 0, 9 do
    local level = range(12 * i, 12)
    local price = level(0, 4):le_uint() / 1000
    local quantity = level(4, 8):le_int64()
    local t = side:add(level, string.format("%s level %d: %s x %s", name, i + 1,
                                                 tostring(price), tostring(quantity)))
    t:add(price_field, level(0, 4), price)
    t:add_le(quantity_field, level(4, 8))
  end
end

-- ----------------------------------------------------------------- records

local function dissect_clock(tvb, tree, at, state)
  local date = tvb(at + 1, 4):le_int()
  local hhmmss = tvb(at + 5, 4):le_uint()
  tree:append_text(string.format(": %d %s", date, clock_text(hhmmss)))
  tree:add_le(f.clock_date, tvb(at + 1, 4))
  tree:add_le(f.clock_time, tvb(at + 5, 4)):append_text(" (" .. clock_text(hhmmss) .. ")")
  tree:add(f.clock_extra, tvb(at + 9, 1))
  -- The plug-in keeps the product's low 32 bits: from 21:47:49 on it reads
  -- as negative.
  local stored = (hhmmss * 10000) % 4294967296
  if stored >= 2147483648 then stored = stored - 4294967296 end
  tree:add(f.hq_time, tvb(at + 5, 4), stored):set_generated()
  state.clock = hhmmss
end

local function dissect_fields(tvb, tree, at, market, layout)
  for _, item in ipairs(layout) do
    local name, offset, how = item[1], at + item[2], item[3]
    if name == "code" then
      local range = tvb(offset, 6)
      local id = id_of(market, range)
      tree:append_text(": " .. id)
      tree:add(f.code, range)
      tree:add(f.id, range, id):set_generated()
    elseif name == "unread" then
      tree:add(f.unread, tvb(offset, how))
    elseif how == "price" then
      add_price(tree, f[name], tvb(offset, 4))
    elseif how == "float" then
      tree:add(f.total1, tvb(offset, 4), tvb(offset, 4):le_float())
        :append_text(" (32-bit float, widened)")
    elseif how == "double" then
      tree:add(f.total1, tvb(offset, 8), tvb(offset, 8):le_float())
    elseif how == "int64" then
      tree:add_le(f[name], tvb(offset, 8))
    elseif how == "int32" then
      tree:add_le(f[name], tvb(offset, 4))
    elseif how == "scaled" then
      local raw = tvb(offset, 4):le_uint()
      tree:add(f.scaled, tvb(offset, 4), raw * 1000)
        :append_text(string.format(" (feed value %d x 1000)", raw))
    elseif how == "side" then
      add_side(tree, name, tvb(offset, 120))
    end
  end
end

-- The type-8 record's wire fields, then the four levels they fill.
local function dissect_type8(tvb, tree, at, market)
  local code = tvb(at + 1, 6)
  local id = id_of(market, code)
  tree:append_text(": " .. id)
  tree:add(f.code, code)
  tree:add(f.id, code, id):set_generated()
  local price_range, quantity_range = tvb(at + 7, 4), tvb(at + 11, 8)
  local side2_range, side1_range = tvb(at + 19, 8), tvb(at + 27, 8)
  local price = price_range:le_uint() / 1000
  local quantity = quantity_range:le_int64()
  tree:add(f.t8_price, price_range, price)
  tree:add_le(f.t8_quantity, quantity_range)
  tree:add_le(f.t8_side2_extra, side2_range)
  tree:add_le(f.t8_side1_extra, side1_range)
  local out = tree:add(tvb(at + 7, 28), "As the plug-in stores it")
  out:set_generated()
  for _, side in ipairs({ { "side1", side1_range }, { "side2", side2_range } }) do
    local name, extra = side[1], side[2]
    local level2 = quantity + extra:le_int64()  -- 64-bit, wraps as the plug-in's sum
    out:add(f[name .. "_price"], price_range, price):set_generated()
    out:add(f[name .. "_quantity"], quantity_range, quantity):set_generated()
    out:add(f[name .. "_price"], price_range, 0):set_generated()
      :append_text(" (level 2)")
    out:add(f[name .. "_quantity"], extra, level2):set_generated()
      :append_text(" (level 2: quantity + extra)")
  end
end

-- ---------------------------------------------------------------- datagram

local function market_of(pinfo)
  local sh, sz = wj.prefs.sh_port, wj.prefs.sz_port
  if pinfo.dst_port == sh then return markets.SH end
  if pinfo.dst_port == sz then return markets.SZ end
  if pinfo.src_port == sh then return markets.SH end
  if pinfo.src_port == sz then return markets.SZ end
  return nil
end

function wj.dissector(tvb, pinfo, tree)
  local market = market_of(pinfo)
  local size = tvb:len()
  -- The plug-in ignores an empty datagram (and UDP hands none on).
  if market == nil or size == 0 then return 0 end
  pinfo.cols.protocol = "WJ2RV"
  local root = tree:add(wj, tvb(), "WJ2RV Level-2 feed, " .. market.name)
  root:add(f.market, market.name):set_generated()
  local notes = {}

  if size > first_read_limit then
    root:append_text(string.format(", %d bytes, more than 4095", size))
    root:add_proto_expert_info(e.too_long_any)
    notes[#notes + 1] = string.format("[%d bytes > 4095]", size)
  elseif size > later_read_limit then
    root:append_text(string.format(", %d bytes, more than 4000", size))
    root:add_proto_expert_info(e.too_long)
    notes[#notes + 1] = string.format("[%d bytes > 4000]", size)
  end

  local first = tvb(0, 1):uint()
  local header = root:add(tvb(0, math.min(size, header_size)), "Header")
  header:add(f.start, tvb(0, 1))
  if size > 1 then header:add(f.header_rest, tvb(1, math.min(size, header_size) - 1)) end

  local counts = {}
  local whole = 0
  local state = {}
  if first ~= 0x23 then
    header:append_text(string.format(": bad first byte %s, not '#'", byte_text(first)))
    header:add_proto_expert_info(e.bad_start)
    notes[#notes + 1] = "[bad first byte " .. byte_text(first) .. "]"
    if size > header_size then root:add(f.undecoded, tvb(header_size)) end
  else
    local at = header_size
    while at < size do
      local value = tvb(at, 1):uint()
      local entry = market.types[string.char(value)]
      if entry == nil then
        local t = root:add(f.undecoded, tvb(at))
        t:set_text(string.format("Undecoded bytes: byte %s at offset %d is no %s record type "
                                 .. "(%d bytes from there)", byte_text(value), at, market.name,
                                 size - at))
        t:add_proto_expert_info(e.bad_type)
        notes[#notes + 1] = string.format("[no type %s at %d]", byte_text(value), at)
        break
      end
      local length, kind, layout = entry[1], entry[2], entry[3]
      local left = size - at
      if left < length then
        local t = root:add(f.record, tvb(at))
        t:set_text(string.format("%s, type '%s', cut short: %d of %d bytes", kind_names[kind],
                                 string.char(value), left, length))
        t:add(f.type, tvb(at, 1))
        t:add(f.length, tvb(at, 1), length)
        if left > 1 then t:add(f.undecoded, tvb(at + 1)) end
        t:add_proto_expert_info(e.cut)
        notes[#notes + 1] = string.format("[cut t%s %d/%d]", string.char(value), left, length)
        break
      end
      local t = root:add(f.record, tvb(at, length))
      t:set_text(string.format("%s, type '%s'", kind_names[kind], string.char(value)))
      t:add(f.type, tvb(at, 1))
      t:add(f.length, tvb(at, 1), length)
      if kind == "clock" then
        dissect_clock(tvb, t, at, state)
      elseif kind == "type8" then
        dissect_type8(tvb, t, at, market)
      elseif layout ~= nil then
        dissect_fields(tvb, t, at, market, layout)
      else
        t:add(f.skipped, tvb(at + 1, length - 1))
      end
      counts[value] = (counts[value] or 0) + 1
      whole = whole + 1
      at = at + length
    end
  end

  root:add(f.records, whole):set_generated()
  root:append_text(string.format(", %d records", whole))
  local info = { market.name }
  if state.clock ~= nil then info[#info + 1] = clock_text(state.clock) end
  info[#info + 1] = "records=" .. whole
  for value = 0x30, 0x39 do
    if counts[value] then info[#info + 1] = string.format("t%s=%d", string.char(value), counts[value]) end
  end
  for _, note in ipairs(notes) do info[#info + 1] = note end
  pinfo.cols.info = table.concat(info, " ")
  return size
end

-- ------------------------------------------------------------------- ports

wj.prefs.sh_port = Pref.uint("SH port", 10004, "UDP port of the SH feed (0: none)")
wj.prefs.sz_port = Pref.uint("SZ port", 10003, "UDP port of the SZ feed (0: none)")

local udp_port = DissectorTable.get("udp.port")
local registered = {}

local function register_ports()
  for port in pairs(registered) do udp_port:remove(port, wj) end
  registered = {}
  for _, port in ipairs({ wj.prefs.sh_port, wj.prefs.sz_port }) do
    if port > 0 and port <= 65535 and not registered[port] then
      udp_port:add(port, wj)
      registered[port] = true
    end
  end
end

function wj.prefs_changed()
  register_ports()
end

register_ports()
