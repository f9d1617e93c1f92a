// Packed binary-coded decimal: two decimal digits per byte, the tens digit in the upper four bits. It carries its
// own copy of the Buffer class so that it works whatever a script does to the global one.
var Buffer = require('buffer').Buffer;

var table = [];
for (var v = 0; v < 100; v++) table.push(((v / 10) | 0) * 16 + (v % 10));

// Writes the digit pairs of `num` (as an unsigned 32-bit integer) from the end of the Buffer towards its start.
// `length` is a Buffer to write into, a byte count, or absent (exactly the pairs).
function encode(num, length) {
  num = num >>> 0;
  var pairs = [];
  while (num > 0) {
    pairs.push(table[num % 100]);
    num = Math.floor(num / 100);
  }
  var buf;
  if (Buffer.isBuffer(length)) {
    buf = length;
  } else if (length === undefined || length === null) {
    buf = Buffer.alloc(pairs.length);
  } else {
    buf = Buffer.alloc(length);
  }
  for (var i = 0; i < buf.length; i++) {
    buf[buf.length - 1 - i] = i < pairs.length ? pairs[i] : 0;
  }
  return buf;
}

// Reads the digits from the first byte on; a four-bit value above 9 is not a decimal digit.
function decode(buffer) {
  var n = 0;
  for (var i = 0; i < buffer.length; i++) {
    var b = buffer[i];
    var hi = (b >> 4) & 0x0f;
    var lo = b & 0x0f;
    if (hi > 9 || lo > 9) throw new Error('wrong buffer');
    n = n * 10 + hi;
    n = n * 10 + lo;
  }
  return n;
}

module.exports = { encode: encode, decode: decode };
