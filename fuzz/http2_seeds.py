#!/usr/bin/env python3
# Writes the seed inputs of the http2_frames harness into corpus/http2_frames/: frames built by
# hand (HPACK literals without Huffman coding), each file the harness's write-size byte and then
# the frames a client sends after the connection preface.
import struct, os
out = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'corpus', 'http2_frames')
def frame(t, flags, sid, payload=b''):
    return struct.pack('>I', len(payload))[1:] + bytes([t, flags]) + struct.pack('>I', sid) + payload
DATA, HEADERS, PRIORITY, RST, SETTINGS, PUSH, PING, GOAWAY, WU, CONT = range(10)
ES, EH, ACK, PADDED, PRIO = 1, 4, 1, 8, 0x20
def lit(n, v):  # literal without indexing, new name, no Huffman
    n, v = n.encode(), v.encode()
    assert len(n) < 127 and len(v) < 127
    return b'\x00' + bytes([len(n)]) + n + bytes([len(v)]) + v
def req(method, path, extra=()):
    b = lit(':method', method) + lit(':scheme', 'https') + lit(':path', path) + lit(':authority', 'localhost')
    for n, v in extra: b += lit(n, v)
    return b
def wu(sid, n): return frame(WU, 0, sid, struct.pack('>I', n))
def rst(sid, code=8): return frame(RST, 0, sid, struct.pack('>I', code))
def settings(*kv): return frame(SETTINGS, 0, 0, b''.join(struct.pack('>HI', k, v) for k, v in kv))
def save(name, body, chunk=0):
    open(os.path.join(out, name), 'wb').write(bytes([chunk]) + body)

form = b'email=ann%40example.com&password=correct+horse'
save('get', frame(SETTINGS, ACK, 0) + frame(HEADERS, ES | EH, 1, req('GET', '/', [('cookie', 'a=1'), ('cookie', 'b=2'), ('accept', '*/*')]))
     + frame(HEADERS, ES | EH, 3, req('GET', '/big?x=1')) + wu(0, 1 << 20) + wu(3, 1 << 20))
save('post', frame(HEADERS, EH, 1, req('POST', '/login', [('content-type', 'application/x-www-form-urlencoded'), ('content-length', str(len(form)))]))
     + frame(DATA, 0, 1, form[:10]) + frame(DATA, ES, 1, form[10:]))
save('post_chunked', frame(HEADERS, EH, 1, req('POST', '/login', [('content-type', 'application/x-www-form-urlencoded')]))
     + frame(DATA, PADDED, 1, b'\x03' + form + b'\0\0\0') + frame(DATA, ES, 1, b''), chunk=3)
save('control', settings((1, 4096), (2, 0), (3, 100), (4, 65535), (5, 16384), (6, 8192)) + frame(PING, 0, 0, b'12345678')
     + wu(0, 65536) + frame(SETTINGS, ACK, 0) + frame(PRIORITY, 0, 1, struct.pack('>IB', 0, 16))
     + frame(PING, ACK, 0, b'abcdefgh') + frame(GOAWAY, 0, 0, struct.pack('>II', 0, 0)))
save('continuation', frame(HEADERS, PRIO, 1, struct.pack('>IB', 0, 200) + req('GET', '/')[:20])
     + frame(CONT, EH, 1, req('GET', '/')[20:]) + frame(HEADERS, ES | EH, 1, lit('x-trailer', 'late')))
save('slow_reset', frame(HEADERS, ES | EH, 1, req('GET', '/slow')) + rst(1) + frame(HEADERS, ES | EH, 3, req('GET', '/slow'))
     + frame(HEADERS, ES | EH, 5, req('HEAD', '/close')) + frame(HEADERS, ES | EH, 7, req('GET', '/')))
save('too_large', frame(HEADERS, EH, 1, req('POST', '/upload', [('content-length', '100000')])) + frame(DATA, 0, 1, b'x' * 1000)
     + frame(HEADERS, EH, 3, req('PUT', '/upload')) + frame(DATA, 0, 3, b'y' * 9000) + frame(DATA, 0, 3, b'y' * 9000))
save('bad_requests', frame(HEADERS, ES | EH, 1, lit(':method', 'GET') + lit(':path', '/'))
     + frame(HEADERS, ES | EH, 3, req('GET', '/a/../../etc%00', [('Upper', 'x')]))
     + frame(HEADERS, ES | EH, 5, req('CONNECT', 'localhost:443'))
     + frame(HEADERS, ES | EH, 7, req('GET', '/', [('te', 'trailers'), ('connection', 'close')])))
save('bad_stream_ids', frame(DATA, ES, 99, b'stray') + frame(HEADERS, ES | EH, 2, req('GET', '/')))
# Floods.
save('flood_window_update', frame(HEADERS, EH, 1, req('POST', '/login')) + b''.join(wu(1 + 0 * i, 1) for i in range(1100)))
save('flood_empty_data', frame(HEADERS, EH, 1, req('POST', '/login')) + b''.join(frame(DATA, 0, 1) for i in range(1100)))
save('flood_ping', b''.join(frame(PING, 0, 0, b'pingping') for i in range(1100)))
big = b'v' * 4000
entry = b'\x40' + bytes([6]) + b'x-fill' + b'\x7f' + bytes([4000 - 127 - 0x80 * ((4000 - 127) // 128) | 0x80]) + bytes([(4000 - 127) // 128]) + big
block = req('GET', '/') + entry + b'\xbe' * 400
save('flood_hpack', frame(HEADERS, ES | EH, 1, block) + b''.join(frame(HEADERS, ES | EH, 3 + 2 * i, req('GET', '/') + b'\xbe' * 400) for i in range(6)))
# Sign-in flood: a form posted and the stream reset right after its body, over and over.
signin = b''
for i in range(60):
    sid = 1 + 2 * i
    signin += frame(HEADERS, EH, sid, req('POST', '/login', [('content-type', 'application/x-www-form-urlencoded')])) + frame(DATA, ES, sid, form) + rst(sid)
save('flood_signin_reset', signin)
save('flood_rapid_reset', b''.join(frame(HEADERS, ES | EH, 1 + 2 * i, req('GET', '/slow')) + rst(1 + 2 * i) for i in range(120)))
save('flood_streams', b''.join(frame(HEADERS, EH, 1 + 2 * i, req('POST', '/slow')) for i in range(40)), chunk=64)
