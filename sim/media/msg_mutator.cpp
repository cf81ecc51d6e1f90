// Seeded mutation of an adapter's messages to the host.
#include "media/msg_mutator.h"

namespace sim {

namespace {
// Values parsers meet at their edges.
constexpr uint8_t kEdges8[] = {0x00, 0x01, 0x7F, 0x80, 0xFE, 0xFF};
constexpr uint16_t kEdges16[] = {0x0000, 0x0001, 0x7FFF, 0x8000, 0xFFFE, 0xFFFF};
}  // namespace

bool MsgMutator::maybe_mutate(std::vector<uint8_t>& m, size_t keep) {
    if (!on()) return false;
    ++seen_;
    if (rng_() % opt_.every) return false;
    ++mutated_;
    auto pick = [&](size_t n) { return size_t(rng_() % n); };
    const size_t body = m.size() > keep ? m.size() - keep : 0;
    switch (rng_() % 8) {
    case 0:  // a bit flipped
        if (body) m[keep + pick(body)] ^= uint8_t(1u << pick(8));
        break;
    case 1:  // a byte at an edge
        if (body) m[keep + pick(body)] = kEdges8[pick(sizeof kEdges8)];
        break;
    case 2:  // a 16-bit field at an edge: lengths, counts, types
        if (body >= 2) {
            const size_t at = keep + pick(body - 1);
            const uint16_t v = kEdges16[pick(sizeof kEdges16 / sizeof kEdges16[0])];
            m[at] = uint8_t(v), m[at + 1] = uint8_t(v >> 8);
        }
        break;
    case 3:  // cut short
        m.resize(keep + pick(body + 1));
        break;
    case 4:  // grown with random bytes
        for (size_t n = 1 + pick(64); n; --n) m.push_back(uint8_t(rng_()));
        break;
    case 5:  // a run of random bytes
        if (body)
            for (size_t at = keep + pick(body), n = 1 + pick(8); n && at < m.size(); --n, ++at) m[at] = uint8_t(rng_());
        break;
    case 6:  // the first bytes past the prefix (headers, types, counts) random
        for (size_t at = keep; at < m.size() && at < keep + 4; ++at)
            if (rng_() & 1) m[at] = uint8_t(rng_());
        break;
    default:  // two bytes swapped
        if (body >= 2) std::swap(m[keep + pick(body)], m[keep + pick(body)]);
        break;
    }
    return true;
}

}  // namespace sim
