/*
 * Turns hashes into register updates and register counts into an estimate. addImpl() splits a hash
 * into a register index and a rank, and keeps the highest rank a register has met. atBase_ counts
 * the fields that are 0; when an add brings it to 0, adjust() moves base_ up and lowers the
 * fields, so 4 bits can follow ranks up to 25. estImpl() reads only the resulting values, as a
 * histogram, and uses integers throughout. Code that changes a field must keep atBase_ in step,
 * since it alone triggers the move.
 */
#include "util/hll.h"

namespace {

// 256 x sigma(V / 256) in 32.32 for V registers at value 0 (V = 0..255),
// sigma(x) = x + sum over k >= 1 of 2^(k-1) x^(2^k), truncated; entry 256 is
// the largest value (sigma(1) is infinite), entry 257 the numerator.
const uint64_t kSigma[258] = {
    0x0ull, 0x101000200ull, 0x204002000ull, 0x30900a200ull,
    0x410020000ull, 0x51904e200ull, 0x6240a2000ull, 0x73112c201ull,
    0x840200004ull, 0x95133420aull, 0xa644e2017ull, 0xb79726233ull,
    0xc90a20066ull, 0xda9df22c2ull, 0xec52c215full, 0xfe28b8463ull,
    0x1102000400ull, 0x12238c887full, 0x1347342a43ull, 0x146cfa31d1ull,
    0x1594e217d7ull, 0x16beef8539ull, 0x17eb26531bull, 0x19198a8aeeull,
    0x1a4a206684ull, 0x1b7cec501bull, 0x1cb1f2e27cull, 0x1de938e908ull,
    0x1f22c35fdbull, 0x205e9773e4ull, 0x219cba830aull, 0x22dd321c51ull,
    0x2420040000ull, 0x2565361fd1ull, 0x26acce9f26ull, 0x27f6d3d339ull,
    0x29434c435dull, 0x2a923ea940ull, 0x2be3b1f132ull, 0x2d37ad3a73ull,
    0x2e8e37d785ull, 0x2fe7594e8cull, 0x31431959aeull, 0x32a17fe77full,
    0x3402951b72ull, 0x3566614e55ull, 0x36cced0ed5ull, 0x383641220bull,
    0x39a2668414ull, 0x3b116668b0ull, 0x3c834a3bf1ull, 0x3df81ba2eeull,
    0x3f6fe47c8aull, 0x40eaaee23full, 0x42688528faull, 0x43e971e203ull,
    0x456d7fdbf5ull, 0x46f4ba23beull, 0x487f2c05b1ull, 0x4a0ce10eadull,
    0x4b9de50d47ull, 0x4d3244130full, 0x4eca0a75e2ull, 0x506544d14cull,
    0x5204000800ull, 0x53a649455cull, 0x554c2dff08ull, 0x56f5bbf6a5ull,
    0x58a3013b8cull, 0x5a540c2caeull, 0x5c08eb7a7cull, 0x5dc1ae28f2ull,
    0x5f7e6391aeull, 0x613f1b6629ull, 0x6303e5b200ull, 0x64ccd2dd61ull,
    0x6699f3af83ull, 0x686b59514bull, 0x6a41154ffeull, 0x6c1b39a016ull,
    0x6df9d8a037ull, 0x6fdd051c3full, 0x71c4d25073ull, 0x73b153ecd3ull,
    0x75a29e188aull, 0x7798c57584ull, 0x7993df2423ull, 0x7b9400c71cull,
    0x7d9940877cull, 0x7fa3b518caull, 0x81b375bd60ull, 0x83c89a4addull,
    0x85e33b2ed1ull, 0x880371738aull, 0x8a2956c513ull, 0x8c55057662ull,
    0x8e869886baull, 0x90be2ba736ull, 0x92fbdb4094ull, 0x953fc4792dull,
    0x978a053b2bull, 0x99dabc3afaull, 0x9c3208fdeaull, 0x9e900be125ull,
    0xa0f4e620d0ull, 0xa360b9df81ull, 0xa5d3aa2df5ull, 0xa84ddb130dull,
    0xaacf719423ull, 0xad5893bda2ull, 0xafe968abfdull, 0xb2821894fcull,
    0xb522ccd161ull, 0xb7cbafe6f3ull, 0xba7ced92ecull, 0xbd36b2d4d3ull,
    0xbff92df9c5ull, 0xc2c48ea836ull, 0xc59905ec27ull, 0xc876c643edull,
    0xcb5e03ad70ull, 0xce4ef3b407ull, 0xd149cd7eebull, 0xd44ec9e04aull,
    0xd75e236504ull, 0xda78166520ull, 0xdd9ce114feull, 0xe0ccc39754ull,
    0xe408001000ull, 0xe74edab7c1ull, 0xeaa199f0e0ull, 0xee00865cd1ull,
    0xf16beaf2f0ull, 0xf4e4151854ull, 0xf86954b8d6ull, 0xfbfbfc6163ull,
    0xff9c615b9cull, 0x1034adbcaecull, 0x10707c6cb26ull, 0x10ad38090bcull,
    0x10eae6a8ab4ull, 0x11298e9866eull, 0x1169365d564ull, 0x11a9e4b74f8ull,
    0x11eba0a387eull, 0x122e715f59aull, 0x12725e6b32dull, 0x12b76f8dadfull,
    0x12fdacd6d91ull, 0x13451ea3ad0ull, 0x138dcda1b87ull, 0x13d7c2d302aull,
    0x14230792288ull, 0x146fa596b91ull, 0x14bda6f9d4full, 0x150d163b153ull,
    0x155dfe45bf1ull, 0x15b06a76497ull, 0x160466a0393ull, 0x1659ff145bdull,
    0x16b140a7657ull, 0x170a38b8f9full, 0x1764f53b28aull, 0x17c184ba634ull,
    0x181ff665f83ull, 0x18805a191a1ull, 0x18e2c0647feull, 0x19473a98a7eull,
    0x19addad0ca5ull, 0x1a16b3fe899ull, 0x1a81d9f66e9ull, 0x1aef617d416ull,
    0x1b5f6056502ull, 0x1bd1ed52b7bull, 0x1c472061c35ull, 0x1cbf12a27c3ull,
    0x1d39de7680eull, 0x1db79f96443ull, 0x1e387326d18ull, 0x1ebc77d13b5ull,
    0x1f43cddbdb1ull, 0x1fce97458e7ull, 0x205cf7e3230ull, 0x20ef157f270ull,
    0x218517fc5c8ull, 0x221f297b12eull, 0x22bd7681b36ull, 0x23602e28d6eull,
    0x2407824b444ull, 0x24b3a7ba44bull, 0x2564d676c62ull, 0x261b49efd65ull,
    0x26d741470fcull, 0x2798ff9ba6aull, 0x2860cc5cdaeull, 0x292ef3a4aceull,
    0x2a03c69bd0aull, 0x2adf9be7fc2ull, 0x2bc2d025d3cull, 0x2cadc66fe46ull,
    0x2da0e8f44c8ull, 0x2e9ca99af09ull, 0x2fa182be5aeull, 0x30aff7f9b4bull,
    0x31c8970ea2cull, 0x32ebf8e63b7ull, 0x341ac2b0c94ull, 0x3555a728a2eull,
    0x369d67fd132ull, 0x37f2d76b1e7ull, 0x3956da0af0bull, 0x3aca68d9f24ull,
    0x3c4e938af41ull, 0x3de48327a93ull, 0x3f8d7d10cd1ull, 0x414ae66d020ull,
    0x431e4819bd5ull, 0x45095335b22ull, 0x470de661454ull, 0x492e13d7fccull,
    0x4b6c288dea1ull, 0x4dcab48632dull, 0x504c94a4bcbull, 0x52f4fe4d574ull,
    0x55c78d37a15ull, 0x58c853f9ad6ull, 0x5bfbefedeb3ull, 0x5f67a145a1full,
    0x63116853c58ull, 0x67002969086ull, 0x6b3bd900c07ull, 0x6fcdb288aadull,
    0x74c07ccb031ull, 0x7a20e009992ull, 0x7ffdd34cca7ull, 0x8669288163dull,
    0x8d7842131f3ull, 0x95450149363ull, 0x9def03a6f70ull, 0xa79d5060c71ull,
    0xb280a7f35acull, 0xbed6c313685ull, 0xcceefa66b09ull, 0xdd311a2e083ull,
    0xf027a3bacd7ull, 0x1068fa1971f9ull, 0x12171e0f56b4ull, 0x1424cc73a1f6ull,
    0x16b5d563dfa5ull, 0x1a02715741dfull, 0x1e6857ed93beull, 0x249074f303fdull,
    0x2dccb87924d1ull, 0x3d308c361739ull, 0x5bf823bd725dull, 0xb84dcc720d7bull,
    0xffffffffffffffffull, 0xb8aa3b295c17ull,
};

// floor(2^47 / ln 2): 65536 / (2 ln 2) in 32.32, alpha_inf x 256^2.
const uint64_t kNumerator = 0xB8AA3B295C17ull;

}  // namespace

void Hll::clear() {
  for (uint32_t& w : regs_) w = 0;
  cached_ = kNotComputed;
  // Every field is now 0, so all registers count as being at the base. Ranks start at 1, which
  // leaves value 0 to mean a register that no hash has reached.
  atBase_ = kRegisters;
  base_ = 0;
}

bool Hll::addImpl(unsigned hash) {
  unsigned i = hash & 0xFF;
  // The low 8 bits chose the register, so the rank comes from the upper 24. Setting the low bits
  // keeps the argument of clz nonzero, where it would be undefined, and limits r to 1..25. Hash
  // 0x00012345 goes to register 0x45 with 15 leading zeros, so r = 16.
  unsigned r = (unsigned)__builtin_clz(hash | 0xFF) + 1;
  // Past this test r is above value(i), hence above base_, so the field written below is at least
  // 1.
  if (r < base_ || value(i) >= r) return false;
  cached_ = kNotComputed;
  unsigned old = field(i);
  // A field holds at most 15: with base 0, rank 20 is stored as 15 and reads as 15 until the base
  // rises.
  setField(i, r - base_ < 15 ? r - base_ : 15);
  if (old == 0) atBase_--;
  // One add may need several rounds: if the last empty register gets 5 and the others hold 3 or
  // more, the base goes from 0 to 3. Register i reaches field 0 when base_ equals r, so the loop
  // ends by then and r - base_ cannot wrap.
  while (atBase_ == 0) {
    adjust();
    // Recovers what the cap cut off: for r = 20, adjust() leaves field 14 over base 1, but 19
    // still caps to 15, so the value becomes 16 instead of 15.
    setField(i, r - base_ < 15 ? r - base_ : 15);
  }
  return true;
}

void Hll::adjust() {
  unsigned zero = 0;
  for (unsigned i = 0; i < kRegisters; i++) {
    unsigned f = field(i);
    // Lowering the field offsets the higher base. A field already at 0 stays there, so its value
    // would rise by one; addImpl() avoids this by calling only when no field is 0.
    if (f > 0) setField(i, --f);
    if (f == 0) zero++;
  }
  atBase_ = zero;
  base_++;
  cached_ = kNotComputed;
}

unsigned Hll::estImpl() {
  unsigned c[26] = {0};
  for (unsigned i = 0; i < kRegisters; i++) {
    unsigned v = value(i);
    c[v < 25 ? v : 25]++;
  }
  uint64_t sum = 0;
  // Horner's scheme: a count at v is halved v times, giving the sum of c[v] / 2^v. With 32
  // fraction bits and at most 24 halvings, no bit is lost. Registers at 25 add nothing.
  for (unsigned v = 24; v >= 1; v--) {
    sum += (uint64_t)c[v] << 32;
    sum >>= 1;
  }
  // With all registers empty this picks the all-ones entry, and the quotient below is 0. With 256
  // registers at value 1, s is 128 in 32.32 and the estimate 369.
  uint64_t s = kSigma[c[0] < 257 ? c[0] : 257] + sum;
  if (s < sum) s = UINT64_MAX;  // only entry 256 with registers above 0 can wrap
  if (s == 0) return cached_ = kNoEstimate;
  uint64_t q = kNumerator / s;
  // A tiny s gives a quotient too big for 32 bits: one register at 24 and the rest at 25 make s =
  // 256.
  cached_ = q >= 0xFFFFFFFFull ? kNoEstimate : (unsigned)q;
  return cached_;
}
