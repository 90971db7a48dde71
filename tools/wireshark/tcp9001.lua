-- tcp9001.lua: a Wireshark dissector for the controller's settings protocol
-- (TCP port 9001): 23-byte command headers, LEN length headers, NEXT-paced
-- chunks of at most 1024 bytes, FIN and ERR!.
--
-- Install: copy this file into Wireshark's plugin folder (the personal one is
-- ~/.local/lib/wireshark/plugins/, see Help > About > Folders), or load it
-- for one run: tshark -X lua_script:tcp9001.lua -r capture.pcap
-- Other ports: "Decode As..." TCP port -> TCP9001, or the preference
-- tcp9001.port.
--
-- The two directions of a connection depend on each other (a reply's length
-- comes from its header, a PUT's chunks from the server's NEXT), so each
-- connection is decoded by one state machine that reads the segments of
-- both directions in capture order, the first time each frame is seen. What
-- it finds per frame is kept and shown whenever the frame is drawn again.
-- Segments are placed by their sequence numbers: a retransmission is
-- skipped, and a gap (a segment the capture lost) ends the decoding of that
-- connection with a word on the frame; nothing is guessed.

local proto = Proto("tcp9001", "TCP9001 controller settings protocol")

local HEADER_SIZE = 23
local CHUNK_LIMIT = 1024
local BODY_LIMIT = 256000
local LENGTH_HEADER_SIZE = 13

local VERBS = { "DISCONNECT", "PING", "GET", "PUT" }

local f = proto.fields
f.verb = ProtoField.string("tcp9001.verb", "Verb")
f.name = ProtoField.string("tcp9001.name", "Command name")
f.padding = ProtoField.bytes("tcp9001.padding", "Padding")
f.put_length = ProtoField.int32("tcp9001.put.length", "Body length")
f.header_rest = ProtoField.bytes("tcp9001.header.rest", "Rest of the header (ignored)")
f.length = ProtoField.int32("tcp9001.len", "Reply length")
f.length_header = ProtoField.string("tcp9001.len.header", "Length header")
f.token = ProtoField.string("tcp9001.token", "Token")
f.chunk = ProtoField.bytes("tcp9001.chunk", "Chunk")
f.chunk_length = ProtoField.uint32("tcp9001.chunk.length", "Chunk length")
f.reply = ProtoField.string("tcp9001.reply", "Reply")
f.body = ProtoField.bytes("tcp9001.body", "PUT body")
f.payload = ProtoField.string("tcp9001.payload", "Payload")
f.item = ProtoField.string("tcp9001.item", "Item")
f.item_key = ProtoField.string("tcp9001.item.key", "Key")
f.item_value = ProtoField.string("tcp9001.item.value", "Value")
f.time = ProtoField.relative_time("tcp9001.time", "Time since the header")
f.request_in = ProtoField.framenum("tcp9001.request_in", "Header in frame", base.NONE,
    frametype.REQUEST)
f.response_in = ProtoField.framenum("tcp9001.response_in", "Answered in frame", base.NONE,
    frametype.RESPONSE)
f.undecoded = ProtoField.bytes("tcp9001.undecoded", "Not decoded")
f.note = ProtoField.string("tcp9001.note", "Note")

local e = proto.experts
e.big_chunk = ProtoExpert.new("tcp9001.chunk_over_1024", "Chunk over 1024 bytes",
    expert.group.PROTOCOL, expert.severity.WARN)
e.big_length = ProtoExpert.new("tcp9001.length_over_256000", "Length over 256000",
    expert.group.PROTOCOL, expert.severity.WARN)
e.no_nul = ProtoExpert.new("tcp9001.body_without_nul", "PUT body without NUL",
    expert.group.PROTOCOL, expert.severity.WARN)
e.short_reply = ProtoExpert.new("tcp9001.reply_short", "Reply shorter than its length",
    expert.group.MALFORMED, expert.severity.ERROR)
e.no_verb = ProtoExpert.new("tcp9001.no_verb", "Header with no verb",
    expert.group.PROTOCOL, expert.severity.ERROR)
e.bad_token = ProtoExpert.new("tcp9001.bad_token", "Bytes that are no token of the protocol",
    expert.group.PROTOCOL, expert.severity.ERROR)
e.unknown_name = ProtoExpert.new("tcp9001.unknown_name", "Unknown name: the server closes",
    expert.group.RESPONSE_CODE, expert.severity.NOTE)
e.too_big = ProtoExpert.new("tcp9001.err", "ERR!: PUT length refused",
    expert.group.RESPONSE_CODE, expert.severity.NOTE)
e.lost = ProtoExpert.new("tcp9001.lost", "Bytes missing from the capture",
    expert.group.SEQUENCE, expert.severity.WARN)
e.mid = ProtoExpert.new("tcp9001.mid_connection", "Capture started within the connection",
    expert.group.SEQUENCE, expert.severity.NOTE)

proto.prefs.port = Pref.uint("TCP port", 9001, "The server's TCP port")

local tcp_stream = Field.new("tcp.stream")
local tcp_seq = Field.new("tcp.seq_raw")
local tcp_syn = Field.new("tcp.flags.syn")
local tcp_fin = Field.new("tcp.flags.fin")
local tcp_rst = Field.new("tcp.flags.reset")
local tcp_len = Field.new("tcp.len")

-- Per connection: the state machine. Per frame: what it found there.
local connections = {}
local frames = {}
local syn_seen = {} -- per TCP stream: the sequence number after each side's SYN

local function reset_state()
    connections = {}
    frames = {}
    syn_seen = {}
end
proto.init = reset_state

-- ---- The state machine -----------------------------------------------------

-- A connection: the bytes of each direction not yet consumed, the next
-- sequence number expected in each, and the exchange under way.
local function new_connection(server_port, synced)
    return {
        server_port = server_port,
        pending = { client = "", server = "" },
        first = { client = nil, server = nil }, -- frame and offset of pending's first byte
        next_seq = {},
        client_mode = synced and "header" or "unsynced",
        exchange = nil,
        stopped = nil, -- why decoding ended
    }
end

-- A piece found in a frame: its kind, its bytes (a string), where they lie
-- in this frame's payload when they all do, and what was decoded.
local function add_piece(frame, piece)
    frame.pieces[#frame.pieces + 1] = piece
    return piece
end

local function split_items(text)
    local items = {}
    for word in text:gmatch("[^ ]+") do
        local key, value = word:match("^([^:]*):(.*)$")
        items[#items + 1] = { text = word, key = key, value = key and value or word }
    end
    return items
end

local function verb_of(header)
    for _, verb in ipairs(VERBS) do
        if header:sub(1, #verb) == verb then return verb end
    end
    return nil
end

local function atoi(text)
    local number = text:match("^[ \t\n\v\f\r]*([+-]?%d+)")
    return number and tonumber(number) or 0
end

-- Consumes `count` bytes of one direction's pending bytes: returns them and
-- where they start in the current frame's payload (nil when some came in an
-- earlier frame: they are then shown reassembled).
local function take(conn, side, count, ctx)
    local bytes = conn.pending[side]:sub(1, count)
    conn.pending[side] = conn.pending[side]:sub(count + 1)
    local position = ctx.taken[side] or 0 -- from the start of pending before this frame
    ctx.taken[side] = position + count
    if side ~= ctx.side or position < ctx.old[side] then return bytes, nil end
    return bytes, ctx.skip + position - ctx.old[side]
end

local function finish_exchange(conn)
    conn.exchange = nil
    if conn.client_mode ~= "stopped" then conn.client_mode = "header" end
end

local function stop(conn, why)
    conn.client_mode = "stopped"
    conn.stopped = why
    conn.exchange = nil
end

-- The client's bytes: headers, NEXT tokens, PUT body bytes.
local function client_step(conn, frame, ctx)
    local mode = conn.client_mode
    local pending = conn.pending.client
    if mode == "stopped" or #pending == 0 then return false end
    if mode == "unsynced" then
        -- Joined within a connection: wait for a segment that begins with a
        -- verb; until then its bytes are not decoded.
        if ctx.side == "client" and (ctx.taken.client or 0) >= ctx.old.client and verb_of(pending) then
            conn.client_mode = "header"
            return true
        end
        local bytes, offset = take(conn, "client", #pending, ctx)
        add_piece(frame, { kind = "undecoded", bytes = bytes, offset = offset, mid = true })
        return false
    end
    if mode == "header" then
        if #pending < HEADER_SIZE then return false end
        local bytes, offset = take(conn, "client", HEADER_SIZE, ctx)
        local verb = verb_of(bytes)
        local piece = add_piece(frame, { kind = "header", bytes = bytes, offset = offset, verb = verb })
        if verb == nil then
            piece.no_verb = true
            stop(conn, "a header with no verb: the server closes the connection")
            return false
        end
        local exchange = { verb = verb, header_piece = piece, frame = ctx.number, time = ctx.time }
        piece.exchange = exchange
        if verb == "GET" then
            local name = bytes:sub(4):gsub(" +$", "")
            piece.name = name
            piece.padding = HEADER_SIZE - 3 - #name
            exchange.name = name
            exchange.want = nil -- the length, once its header came
            exchange.reply = ""
            exchange.nexts = 0
            conn.exchange = exchange
            conn.client_mode = "get"
        elseif verb == "PUT" then
            local length = atoi(bytes:sub(4))
            piece.put_length = length
            exchange.length = length
            exchange.body = ""
            exchange.nexts = 0
            conn.exchange = exchange
            if length > BODY_LIMIT or length < 0 then
                piece.big_length = length > BODY_LIMIT
                conn.client_mode = "await" -- ERR! comes, then the next header
            elseif length == 0 then
                conn.client_mode = "await" -- FIN comes at once
            else
                conn.client_mode = "body"
            end
        elseif verb == "DISCONNECT" then
            stop(conn, "DISCONNECT: the server closes the connection")
        end
        return true
    end
    if mode == "get" then
        if #pending < 4 then return false end
        local bytes, offset = take(conn, "client", 4, ctx)
        if bytes ~= "NEXT" then
            add_piece(frame, { kind = "bad_token", bytes = bytes, offset = offset })
            stop(conn, "bytes other than NEXT within a reply: the server closes the connection")
            return false
        end
        conn.exchange.nexts = conn.exchange.nexts + 1
        add_piece(frame, { kind = "token", bytes = bytes, offset = offset, token = "NEXT" })
        return true
    end
    if mode == "body" then
        local exchange = conn.exchange
        local count = math.min(#pending, exchange.length - #exchange.body)
        local bytes, offset = take(conn, "client", count, ctx)
        exchange.body = exchange.body .. bytes
        local piece = add_piece(frame, { kind = "chunk", bytes = bytes, offset = offset })
        exchange.sent = (exchange.sent or 0) + count
        if exchange.sent > exchange.nexts * CHUNK_LIMIT then piece.ahead = true end
        if #exchange.body == exchange.length then
            piece.body = exchange.body
            piece.exchange = exchange
            local name, payload = exchange.body:match("^([^%z]*)%z(.*)$")
            if name then
                piece.name, piece.payload = name, payload
                exchange.name = name
            else
                piece.no_nul = true
            end
            conn.client_mode = "await"
        end
        return true
    end
    return false -- "await": the server speaks next
end

-- The server's bytes: length headers, reply chunks, NEXT, FIN, ERR!.
local function server_step(conn, frame, ctx)
    local pending = conn.pending.server
    if #pending == 0 then return false end
    local exchange = conn.exchange
    if conn.client_mode == "stopped" or conn.client_mode == "unsynced" or exchange == nil then
        local bytes, offset = take(conn, "server", #pending, ctx)
        add_piece(frame, { kind = "undecoded", bytes = bytes, offset = offset,
            mid = conn.client_mode == "unsynced", why = conn.stopped })
        return false
    end
    if exchange.verb == "GET" then
        if exchange.want == nil then
            if #pending < LENGTH_HEADER_SIZE then return false end
            local bytes, offset = take(conn, "server", LENGTH_HEADER_SIZE, ctx)
            local piece = add_piece(frame, { kind = "length", bytes = bytes, offset = offset,
                exchange = exchange })
            local digits = bytes:match("^LEN(%-?%d+)$")
            if not digits then
                piece.garbled = true
                stop(conn, "no length header: the reply cannot be framed")
                return false
            end
            local length = tonumber(digits)
            piece.length = length
            exchange.want = length
            piece.answered = true
            if length == -1 then
                piece.unknown = true
                stop(conn, "unknown name: the server closes the connection")
                return false
            end
            if length > BODY_LIMIT then piece.big_length = true end
            if length <= 0 then
                piece.reply = ""
                finish_exchange(conn)
            end
            return true
        end
        local count = math.min(#pending, exchange.want - #exchange.reply)
        local bytes, offset = take(conn, "server", count, ctx)
        exchange.reply = exchange.reply .. bytes
        exchange.received = (exchange.received or 0) + count
        local piece = add_piece(frame, { kind = "chunk", bytes = bytes, offset = offset })
        if exchange.received > exchange.nexts * CHUNK_LIMIT then piece.big_chunk = true end
        if #exchange.reply == exchange.want then
            piece.reply = exchange.reply
            piece.exchange = exchange
            piece.answered = true
            finish_exchange(conn)
        end
        return true
    end
    -- A PUT: NEXT before each chunk, then FIN; ERR! for a refused length.
    local want = (pending:sub(1, 3) == "FIN") and 3 or 4
    if #pending < want then return false end
    local bytes, offset = take(conn, "server", want, ctx)
    local piece = add_piece(frame, { kind = "token", bytes = bytes, offset = offset, token = bytes,
        exchange = exchange })
    if bytes == "NEXT" and conn.client_mode == "body" then
        exchange.nexts = exchange.nexts + 1
    elseif bytes == "FIN" and (conn.client_mode == "await" or exchange.length == 0) then
        piece.answered = true
        finish_exchange(conn)
    elseif bytes == "ERR!" and conn.client_mode == "await" and #exchange.body == 0 then
        piece.answered = true
        piece.refused = true
        finish_exchange(conn)
    else
        piece.kind = "bad_token"
        stop(conn, "bytes that are no answer of the protocol here")
        return false
    end
    return true
end

-- Runs the state machine over one segment's new bytes.
local function feed(conn, frame, side, bytes, ctx)
    ctx.old = { client = #conn.pending.client, server = #conn.pending.server }
    ctx.taken = {}
    ctx.side = side
    conn.pending[side] = conn.pending[side] .. bytes
    for _ = 1, 100000 do
        local moved = client_step(conn, frame, ctx)
        moved = server_step(conn, frame, ctx) or moved
        if not moved then break end
    end
end

-- The end of a connection: a reply or body cut short is named.
local function closing(conn, frame, by_server)
    local exchange = conn.exchange
    if exchange and conn.client_mode ~= "stopped" then
        if exchange.verb == "GET" and exchange.want and exchange.want > #exchange.reply then
            add_piece(frame, { kind = "short", got = #exchange.reply, want = exchange.want,
                exchange = exchange })
        elseif exchange.verb == "GET" and exchange.want == nil then
            add_piece(frame, { kind = "closed", text = "closed before the length header" })
        elseif exchange.verb == "PUT" then
            add_piece(frame, { kind = "closed", text = "closed before FIN" })
        end
        stop(conn, by_server and "the server closed the connection" or "the client closed the connection")
    end
end

-- ---- Per frame: first pass --------------------------------------------------

local function analyse(tvb, pinfo, conn_id, is_payload)
    local number = pinfo.number
    local frame = { pieces = {} }
    frames[number] = frame
    local conn = connections[conn_id]
    if conn == nil then
        local server_port = pinfo.match_uint
        if server_port ~= pinfo.src_port and server_port ~= pinfo.dst_port then
            server_port = pinfo.dst_port
        end
        local syn = syn_seen[conn_id]
        conn = new_connection(server_port, syn ~= nil)
        if syn then
            for port, next_seq in pairs(syn) do
                conn.next_seq[port == server_port and "server" or "client"] = next_seq
            end
        elseif is_payload then
            frame.mid = true
        end
        connections[conn_id] = conn
    end
    local from_server = pinfo.src_port == conn.server_port
    local side = from_server and "server" or "client"
    local seq = tcp_seq() and tcp_seq().value
    if is_payload then
        local bytes = tvb:raw(0, tvb:len())
        local expected = conn.next_seq[side]
        local skip = 0
        if expected ~= nil and seq ~= nil then
            local ahead = (seq - expected) % 4294967296
            if ahead >= 2147483648 then
                -- Starts before what was consumed: a retransmission, or one
                -- that overlaps new bytes.
                skip = (expected - seq) % 4294967296
                if skip >= #bytes then
                    frame.retransmission = true
                    return frame
                end
            elseif ahead > 0 then
                -- A gap: what was under way cannot be finished. Decoding
                -- starts again at the client's next header.
                frame.lost = ahead
                conn.pending = { client = "", server = "" }
                conn.exchange = nil
                if conn.client_mode ~= "stopped" then conn.client_mode = "unsynced" end
            end
        end
        if seq ~= nil then conn.next_seq[side] = (seq + #bytes) % 4294967296 end
        if conn.client_mode ~= "stopped" then
            local ctx = { number = number, time = pinfo.abs_ts, skip = skip }
            feed(conn, frame, side, bytes:sub(skip + 1), ctx)
        else
            frame.pieces[#frame.pieces + 1] = { kind = "undecoded", bytes = bytes, offset = 0,
                why = conn.stopped }
        end
        for _, piece in ipairs(frame.pieces) do
            if piece.answered and piece.exchange then
                piece.exchange.answer_frame = number
                local seconds = pinfo.abs_ts - piece.exchange.time
                local whole = math.floor(seconds)
                piece.time = NSTime.new(whole, math.floor((seconds - whole) * 1e9 + 0.5))
                piece.request_in = piece.exchange.frame
                piece.exchange.header_piece.response_in = number
            end
        end
    end
    local fin, rst = tcp_fin(), tcp_rst()
    if (fin and fin.value) or (rst and rst.value) then closing(conn, frame, from_server) end
    return frame
end

-- ---- Drawing ----------------------------------------------------------------

local function piece_range(tvb, piece, label)
    if piece.offset ~= nil and piece.offset + #piece.bytes <= tvb:len() then
        return tvb(piece.offset, #piece.bytes)
    end
    return ByteArray.new(piece.bytes, true):tvb(label)
end

local function add_items(tree, range, text)
    local position = 0
    for word_start, word in text:gmatch("()([^ ]+)") do
        local item_range = range(word_start - 1, #word)
        local item = tree:add(f.item, item_range, word)
        local key, value = word:match("^([^:]*):(.*)$")
        if key then
            item:add(f.item_key, item_range(0, #key), key)
            item:add(f.item_value, item_range(#key + 1, #value), value)
        else
            item:add(f.item_value, item_range, word)
        end
        position = position + 1
    end
    return position
end

local function describe(tree, tvb, piece, summary)
    local kind = piece.kind
    if kind == "header" then
        local range = piece_range(tvb, piece, "Header")
        local sub = tree:add(proto, range, "Header: " .. (piece.verb or "no verb"))
        if piece.verb then sub:add(f.verb, range(0, #piece.verb)) end
        if piece.no_verb then
            sub:add_proto_expert_info(e.no_verb, "Header with no verb: the server closes the connection")
            summary[#summary + 1] = "no verb"
        elseif piece.verb == "GET" then
            sub:add(f.name, range(3, #piece.name), piece.name)
            if piece.padding > 0 then
                sub:add(f.padding, range(3 + #piece.name, piece.padding)):append_text(" (spaces)")
            end
            summary[#summary + 1] = "GET " .. piece.name
        elseif piece.verb == "PUT" then
            sub:add(f.put_length, range(3, 20), piece.put_length)
            if piece.big_length then
                sub:add_proto_expert_info(e.big_length, "Length over 256000: " .. piece.put_length)
            end
            summary[#summary + 1] = "PUT " .. piece.put_length
        else
            sub:add(f.header_rest, range(#piece.verb, HEADER_SIZE - #piece.verb))
            summary[#summary + 1] = piece.verb
        end
        if piece.response_in then sub:add(f.response_in, piece.response_in) end
    elseif kind == "length" then
        local range = piece_range(tvb, piece, "Length header")
        local sub = tree:add(f.length_header, range, piece.bytes)
        if piece.garbled then
            sub:add_proto_expert_info(e.bad_token, "No length header: 13 bytes that do not read LEN and a number")
            summary[#summary + 1] = "no length header"
        else
            local length = sub:add(f.length, range(3, 10), piece.length)
            if piece.unknown then
                length:append_text(" (unknown name)")
                sub:add_proto_expert_info(e.unknown_name)
                summary[#summary + 1] = "unknown name"
            else
                summary[#summary + 1] = "LEN " .. piece.length
            end
            if piece.big_length then
                sub:add_proto_expert_info(e.big_length, "Length over 256000: " .. piece.length)
            end
        end
        if piece.request_in then
            sub:add(f.request_in, piece.request_in)
            sub:add(f.time, piece.time)
        end
    elseif kind == "token" then
        local range = piece_range(tvb, piece, "Token")
        local sub = tree:add(f.token, range, piece.token)
        if piece.refused then sub:add_proto_expert_info(e.too_big) end
        if piece.request_in then
            sub:add(f.request_in, piece.request_in)
            sub:add(f.time, piece.time)
        end
        summary[#summary + 1] = piece.token
    elseif kind == "bad_token" then
        local range = piece_range(tvb, piece, "Bytes")
        local sub = tree:add(f.undecoded, range)
        sub:add_proto_expert_info(e.bad_token)
        summary[#summary + 1] = "not a token"
    elseif kind == "chunk" then
        local range = piece_range(tvb, piece, "Chunk")
        local sub = tree:add(f.chunk, range)
        sub:add(f.chunk_length, #piece.bytes):set_generated()
        if piece.big_chunk then
            sub:add_proto_expert_info(e.big_chunk, "Chunk over 1024 bytes: more than one NEXT asked for")
        end
        if piece.ahead then sub:append_text(" (sent before the server's NEXT)") end
        summary[#summary + 1] = "chunk " .. #piece.bytes
        if piece.reply then
            local reply_range = ByteArray.new(piece.reply, true):tvb("Reply")
            local reply = tree:add(f.reply, reply_range(), piece.reply)
            reply:set_generated()
            if #piece.reply > 0 then add_items(reply, reply_range(), piece.reply) end
            reply:add(f.request_in, piece.request_in)
            reply:add(f.time, piece.time)
            summary[#summary + 1] = "reply " .. #piece.reply
        end
        if piece.body then
            local body_range = ByteArray.new(piece.body, true):tvb("PUT body")
            local body = tree:add(f.body, body_range())
            body:set_generated()
            if piece.no_nul then
                body:add_proto_expert_info(e.no_nul, "PUT body without NUL: the server runs nothing")
                summary[#summary + 1] = "body without NUL"
            else
                body:add(f.name, body_range(0, #piece.name), piece.name)
                if #piece.payload > 0 then
                    local payload_range = body_range(#piece.name + 1, #piece.payload)
                    local payload = body:add(f.payload, payload_range, piece.payload)
                    add_items(payload, payload_range, piece.payload)
                else
                    body:add(f.payload, body_range(#piece.name, 1), "")
                end
                summary[#summary + 1] = "body of " .. piece.name
            end
        end
    elseif kind == "short" then
        local sub = tree:add(proto, tvb(0, 0), "Reply shorter than its length")
        sub:add_proto_expert_info(e.short_reply, string.format(
            "Reply shorter than its length: %d of %d bytes, then the close", piece.got, piece.want))
        summary[#summary + 1] = "reply cut"
    elseif kind == "closed" then
        tree:add(f.note, tvb(0, 0), piece.text)
        summary[#summary + 1] = piece.text
    elseif kind == "undecoded" then
        local range = piece_range(tvb, piece, "Bytes")
        local sub = tree:add(f.undecoded, range)
        if piece.mid then
            sub:add_proto_expert_info(e.mid, "Capture started within the connection: not decoded until a header")
        elseif piece.why then
            sub:append_text(" (" .. piece.why .. ")")
        end
        summary[#summary + 1] = "not decoded"
    end
end

local function draw(tvb, pinfo, tree, frame)
    local subtree = tree:add(proto, tvb())
    local summary = {}
    local mid_piece = false
    for _, piece in ipairs(frame.pieces) do mid_piece = mid_piece or piece.mid == true end
    if frame.mid and not mid_piece then
        subtree:add_proto_expert_info(e.mid)
    end
    if frame.retransmission then
        subtree:append_text(": retransmission, decoded in its first copy")
        summary[#summary + 1] = "retransmission"
    end
    if frame.lost then
        subtree:add_proto_expert_info(e.lost, frame.lost ..
            " bytes missing before this segment: the exchange under way is not decoded")
        summary[#summary + 1] = "bytes missing"
    end
    for _, piece in ipairs(frame.pieces) do describe(subtree, tvb, piece, summary) end
    if #summary > 0 then pinfo.cols.info:set("TCP9001 " .. table.concat(summary, ", ")) end
    pinfo.cols.protocol:set("TCP9001")
end

local function conversation_id()
    local stream = tcp_stream()
    return stream and stream.value or -1
end

function proto.dissector(tvb, pinfo, tree)
    local frame = frames[pinfo.number]
    if not pinfo.visited or frame == nil then
        frame = analyse(tvb, pinfo, conversation_id(), true)
    end
    draw(tvb, pinfo, tree, frame)
    return tvb:len()
end

-- Frames without payload (SYN, FIN, RST) never reach the dissector: a
-- post-dissector follows the connections that the dissector knows.
local closer = Proto("tcp9001.close", "TCP9001 connection end")
function closer.dissector(tvb, pinfo, tree)
    local length = tcp_len()
    if length == nil or length.value > 0 then return end
    local id = conversation_id()
    local frame = frames[pinfo.number]
    if not pinfo.visited or frame == nil then
        local syn = tcp_syn()
        if syn and syn.value then
            syn_seen[id] = syn_seen[id] or {}
            syn_seen[id][pinfo.src_port] = (tcp_seq().value + 1) % 4294967296
            return
        end
        if connections[id] == nil then return end
        frame = analyse(tvb, pinfo, id, false)
    end
    if #frame.pieces > 0 then draw(tvb, pinfo, tree, frame) end
end
register_postdissector(closer)

local tcp_table = DissectorTable.get("tcp.port")
local registered_port = nil
function proto.prefs_changed()
    if registered_port ~= nil then tcp_table:remove(registered_port, proto) end
    registered_port = proto.prefs.port
    if registered_port ~= 0 then tcp_table:add(registered_port, proto) end
end
tcp_table:add(9001, proto)
registered_port = 9001
