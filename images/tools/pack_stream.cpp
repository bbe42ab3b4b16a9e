// The packer: a near-optimal parse of the data into literals, matches and
// repeats by the bit costs of the previous parse, then the range coder of
// images/loader/bios/unpack.h.
#include "images/tools/pack_stream.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "images/loader/bios/unpack.h"

namespace {

using bytes = std::vector<uint8_t>;

struct token {
    uint32_t len;      // 1 for a literal
    uint32_t distance; // 0 for a literal
    bool repeat;
};

// The adaptive range coder, the unpacker's bit for bit.
struct range_encoder {
    std::vector<uint16_t> probs = std::vector<uint16_t>(PROB_COUNT, PROB_ONE / 2);
    uint64_t low = 0;
    uint32_t range = 0xFFFFFFFFu;
    uint8_t cache = 0;
    uint64_t cache_size = 1;
    bytes out;

    void shift_low()
    {
        if (static_cast<uint32_t>(low) < 0xFF000000u || (low >> 32) != 0) {
            auto carry = static_cast<uint8_t>(low >> 32);
            uint8_t held = cache;
            do {
                out.push_back(static_cast<uint8_t>(held + carry));
                held = 0xFF;
            } while (--cache_size != 0);
            cache = static_cast<uint8_t>(low >> 24);
        }
        ++cache_size;
        low = (low & 0x00FFFFFFu) << 8;
    }

    void normalise()
    {
        while (range < RANGE_TOP) {
            range <<= 8;
            shift_low();
        }
    }

    void bit(uint32_t index, uint32_t b)
    {
        uint16_t &p = probs[index];
        uint32_t bound = (range >> PROB_BITS) * p;
        if (!b) {
            range = bound;
            p = static_cast<uint16_t>(p + ((PROB_ONE - p) >> PROB_MOVE_BITS));
        } else {
            low += bound;
            range -= bound;
            p = static_cast<uint16_t>(p - (p >> PROB_MOVE_BITS));
        }
        normalise();
    }

    void direct(uint32_t b)
    {
        range >>= 1;
        if (b)
            low += range;
        normalise();
    }

    bytes finish()
    {
        for (int i = 0; i < 5; ++i)
            shift_low();
        return out;
    }
};

// Counts the bits each probability codes, for the next parse's costs.
struct bit_counter {
    std::vector<uint32_t> zeros = std::vector<uint32_t>(PROB_COUNT, 0);
    std::vector<uint32_t> ones = std::vector<uint32_t>(PROB_COUNT, 0);

    void bit(uint32_t index, uint32_t b) { ++(b ? ones : zeros)[index]; }
    void direct(uint32_t) {}
};

template <class C>
void put_tree(C &c, uint32_t base, int n, uint32_t v)
{
    uint32_t m = 1;
    for (int i = n - 1; i >= 0; --i) {
        uint32_t b = (v >> i) & 1;
        c.bit(base + m, b);
        m = 2 * m + b;
    }
}

template <class C>
void put_reverse_tree(C &c, uint32_t base, int n, uint32_t v)
{
    uint32_t m = 1;
    for (int i = 0; i < n; ++i) {
        uint32_t b = (v >> i) & 1;
        c.bit(base + m, b);
        m = 2 * m + b;
    }
}

template <class C>
void put_length(C &c, uint32_t base, uint32_t len)
{
    uint32_t l = len - MIN_MATCH;
    c.bit(base + LEN_CHOICE, l >= 8);
    if (l < 8)
        return put_tree(c, base + LEN_LOW, 3, l);
    c.bit(base + LEN_CHOICE2, l >= 16);
    if (l < 16)
        return put_tree(c, base + LEN_MID, 3, l - 8);
    put_tree(c, base + LEN_HIGH, 8, l - 16);
}

uint32_t slot_of(uint32_t d)
{
    if (d < 4)
        return d;
    int n = 31 - __builtin_clz(d);
    return static_cast<uint32_t>(2 * n) + ((d >> (n - 1)) & 1);
}

uint32_t slot_context(uint32_t len) { return std::min<uint32_t>(len - MIN_MATCH, 3); }

template <class C>
void put_distance(C &c, uint32_t d, uint32_t len)
{
    uint32_t slot = slot_of(d);
    put_tree(c, P_SLOT + (slot_context(len) << SLOT_BITS), SLOT_BITS, slot);
    if (slot < 4)
        return;
    int n = static_cast<int>(slot >> 1) - 1;
    uint32_t extra = d - ((2 | (slot & 1)) << n);
    if (slot < SPECIAL_SLOTS)
        return put_reverse_tree(c, P_SPECIAL + (slot - 4) * 16, n, extra);
    for (int i = n - ALIGN_BITS - 1; i >= 0; --i)
        c.direct((extra >> (i + ALIGN_BITS)) & 1);
    put_reverse_tree(c, P_ALIGN, ALIGN_BITS, extra & ((1u << ALIGN_BITS) - 1));
}

// Codes the tokens; false when one does not fit the stream (a parse error
// of ours, never expected).
template <class C>
bool put_tokens(C &c, const bytes &data, const std::vector<token> &tokens)
{
    uint32_t state = 0, rep = 0;
    size_t at = 0;
    for (const token &t : tokens) {
        if (!t.distance) {
            c.bit(P_IS_MATCH + state, 0);
            uint32_t prev = at ? data[at - 1] : 0;
            put_tree(c, P_LIT + (prev >> 5) * 256, 8, data[at]);
            state = 0;
        } else if (t.repeat) {
            if (t.distance != rep || t.len < MIN_MATCH || t.len > MAX_MATCH)
                return false;
            c.bit(P_IS_MATCH + state, 1);
            c.bit(P_IS_REPEAT + state, 1);
            put_length(c, P_REPEAT_LENGTH, t.len);
            state = 2;
        } else {
            if (!t.distance || t.distance > MAX_DISTANCE || t.len < MIN_MATCH || t.len > MAX_MATCH)
                return false;
            c.bit(P_IS_MATCH + state, 1);
            c.bit(P_IS_REPEAT + state, 0);
            put_length(c, P_MATCH_LENGTH, t.len);
            put_distance(c, t.distance - 1, t.len);
            rep = t.distance;
            state = 1;
        }
        at += t.len;
    }
    return at == data.size();
}

// Bit costs, in bits, from the counts of a previous parse.
struct costs {
    std::vector<double> zero, one;

    explicit costs(const bit_counter *counts) : zero(PROB_COUNT, 1.0), one(PROB_COUNT, 1.0)
    {
        if (!counts)
            return;
        for (size_t i = 0; i < PROB_COUNT; ++i) {
            double z = counts->zeros[i] + 0.4, o = counts->ones[i] + 0.4;
            zero[i] = -std::log2(z / (z + o));
            one[i] = -std::log2(o / (z + o));
        }
    }
    double bit(uint32_t index, uint32_t b) const { return b ? one[index] : zero[index]; }
};

// A cost-summing coder over costs.
struct cost_sum {
    const costs &k;
    double total = 0;
    void bit(uint32_t index, uint32_t b) { total += k.bit(index, b); }
    void direct(uint32_t) { total += 1; }
};

struct price_tables {
    double literal[8][256];
    double length[2][MAX_MATCH + 1];
    double slot[4][1 << SLOT_BITS];
    double align[1 << ALIGN_BITS];
    const costs &k;

    explicit price_tables(const costs &c) : k(c)
    {
        for (uint32_t ctx = 0; ctx < 8; ++ctx)
            for (uint32_t v = 0; v < 256; ++v)
                literal[ctx][v] =
                    priced([&](cost_sum &s) { put_tree(s, P_LIT + ctx * 256, 8, v); });
        for (uint32_t len = MIN_MATCH; len <= MAX_MATCH; ++len) {
            length[0][len] = priced([&](cost_sum &s) { put_length(s, P_MATCH_LENGTH, len); });
            length[1][len] = priced([&](cost_sum &s) { put_length(s, P_REPEAT_LENGTH, len); });
        }
        for (uint32_t ctx = 0; ctx < 4; ++ctx)
            for (uint32_t v = 0; v < (1u << SLOT_BITS); ++v)
                slot[ctx][v] = priced(
                    [&](cost_sum &s) { put_tree(s, P_SLOT + (ctx << SLOT_BITS), SLOT_BITS, v); });
        for (uint32_t v = 0; v < (1u << ALIGN_BITS); ++v)
            align[v] = priced([&](cost_sum &s) { put_reverse_tree(s, P_ALIGN, ALIGN_BITS, v); });
    }

    template <class F>
    double priced(F f) const
    {
        cost_sum s{k};
        f(s);
        return s.total;
    }

    double distance(uint32_t d, uint32_t len) const
    {
        uint32_t sl = slot_of(d);
        double total = slot[slot_context(len)][sl];
        if (sl < 4)
            return total;
        int n = static_cast<int>(sl >> 1) - 1;
        uint32_t extra = d - ((2 | (sl & 1)) << n);
        if (sl < SPECIAL_SLOTS)
            return total + priced([&](cost_sum &s) {
                       put_reverse_tree(s, P_SPECIAL + (sl - 4) * 16, n, extra);
                   });
        return total + (n - ALIGN_BITS) + align[extra & ((1u << ALIGN_BITS) - 1)];
    }
};

// Earlier matches at each position, through hash chains of 2-byte
// prefixes: (length, distance) with lengths rising, nearest first.
struct match_finder {
    const bytes &in;
    std::vector<int32_t> head = std::vector<int32_t>(1 << 16, -1);
    std::vector<int32_t> prev;

    explicit match_finder(const bytes &data) : in(data), prev(data.size(), -1) {}

    void matches(size_t i, std::vector<std::pair<uint32_t, uint32_t>> &found)
    {
        found.clear();
        if (i + MIN_MATCH > in.size())
            return;
        uint32_t h = in[i] | in[i + 1] << 8;
        size_t limit = std::min<size_t>(MAX_MATCH, in.size() - i);
        uint32_t best = MIN_MATCH - 1;
        int tries = 4096;
        for (int32_t j = head[h]; j >= 0 && tries--; j = prev[static_cast<size_t>(j)]) {
            size_t d = i - static_cast<size_t>(j);
            if (d > MAX_DISTANCE)
                break;
            if (in[static_cast<size_t>(j) + best] != in[i + best])
                continue;
            uint32_t n = 0;
            while (n < limit && in[static_cast<size_t>(j) + n] == in[i + n])
                ++n;
            if (n > best) {
                best = n;
                found.emplace_back(n, static_cast<uint32_t>(d));
                if (n == limit)
                    break;
            }
        }
        prev[i] = head[h];
        head[h] = static_cast<int32_t>(i);
    }
};

uint32_t common_length(const bytes &in, size_t i, uint32_t distance)
{
    if (!distance || distance > i)
        return 0;
    size_t limit = std::min<size_t>(MAX_MATCH, in.size() - i);
    uint32_t n = 0;
    while (n < limit && in[i + n] == in[i + n - distance])
        ++n;
    return n;
}

// The cheapest parse by the prices, each position reached with the state
// and repeat distance of its cheapest path.
std::vector<token> parse(const bytes &in, const price_tables &p, const costs &k)
{
    struct node {
        double cost = std::numeric_limits<double>::infinity();
        token how{};
        uint32_t state = 0, rep = 0;
    };
    std::vector<node> at(in.size() + 1);
    at[0].cost = 0;
    match_finder mf(in);
    std::vector<std::pair<uint32_t, uint32_t>> found;
    auto relax = [&](size_t to, double cost, token how, uint32_t state, uint32_t rep) {
        if (cost < at[to].cost)
            at[to] = {cost, how, state, rep};
    };
    for (size_t i = 0; i < in.size(); ++i) {
        mf.matches(i, found);
        const node n = at[i];
        uint32_t prev = i ? in[i - 1] : 0;
        relax(i + 1, n.cost + k.bit(P_IS_MATCH + n.state, 0) + p.literal[prev >> 5][in[i]],
              {1, 0, false}, 0, n.rep);
        double match = n.cost + k.bit(P_IS_MATCH + n.state, 1);
        uint32_t rep_len = common_length(in, i, n.rep);
        double rep_base = match + k.bit(P_IS_REPEAT + n.state, 1);
        for (uint32_t len = MIN_MATCH; len <= rep_len; ++len)
            relax(i + len, rep_base + p.length[1][len], {len, n.rep, true}, 2, n.rep);
        double match_base = match + k.bit(P_IS_REPEAT + n.state, 0);
        uint32_t shorter = MIN_MATCH - 1;
        for (auto [len_max, d] : found) {
            double by_context[4];
            for (uint32_t ctx = 0; ctx < 4; ++ctx)
                by_context[ctx] = p.distance(d - 1, MIN_MATCH + ctx);
            for (uint32_t len = shorter + 1; len <= len_max; ++len)
                relax(i + len, match_base + p.length[0][len] + by_context[slot_context(len)],
                      {len, d, false}, 1, d);
            shorter = len_max;
        }
    }
    std::vector<token> tokens;
    for (size_t i = in.size(); i > 0; i -= at[i].how.len)
        tokens.push_back(at[i].how);
    std::reverse(tokens.begin(), tokens.end());
    return tokens;
}

} // namespace

std::vector<uint8_t> pack_stream(const std::vector<uint8_t> &data)
{
    bytes best;
    bit_counter counts;
    for (int pass = 0; pass < 4; ++pass) {
        costs k(pass ? &counts : nullptr);
        price_tables prices(k);
        std::vector<token> tokens = parse(data, prices, k);
        range_encoder enc;
        bit_counter next;
        if (!put_tokens(enc, data, tokens) || !put_tokens(next, data, tokens))
            return {};
        bytes out = enc.finish();
        if (best.empty() || out.size() < best.size())
            best = out;
        counts = next;
    }
    return best;
}

bool unpack_check(const std::vector<uint8_t> &stream, uint32_t total, std::vector<uint8_t> &out,
                  const std::vector<size_t> &piece_sizes)
{
    unpack_source src{};
    size_t used = 0;
    for (size_t k = 0; k < UNPACK_PIECES; ++k) {
        size_t n = stream.size() - used;
        if (k < piece_sizes.size() && k + 1 < UNPACK_PIECES)
            n = std::min(n, piece_sizes[k]);
        src.start[k] = stream.data() + used;
        src.end[k] = src.start[k] + n;
        used += n;
    }
    std::vector<uint16_t> probs(PROB_COUNT);
    out.assign(total, 0);
    return used == stream.size() && unpack_stream(&src, out.data(), total, probs.data()) == 0;
}
