/* SHA-256 (FIPS 180-4), HMAC (RFC 2104) and PBKDF2 (RFC 8018) for the
 * editor password; see password.h. Integer arithmetic only. */
#include "images/loader/core/password.h"

#include "images/loader/core/mem.h"

/* Running state of one hash. h is the chain value after the blocks compressed so far, block holds
   the fill bytes still waiting, and total counts the message bytes for the length that sha_end
   appends. Between calls fill stays below 64, since sha_add compresses a block as soon as it is
   full. There are no pointers inside, so plain assignment forks a hash in progress; hmac_run
   relies on that. */
struct sha256 {
    uint32_t h[8];
    uint8_t block[64];
    uint32_t fill;
    uint64_t total;
};

static const uint32_t round_k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

/* n must be 1 to 31: with 0 the left shift would be by 32, which C leaves undefined. */
static uint32_t rotr(uint32_t x, int n) { return x >> n | x << (32 - n); }

static uint32_t be32(const uint8_t *p)
{
    /* Without the casts a byte of 0x80 or more would be shifted into the sign bit of an int. */
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

static void compress(uint32_t h[8], const uint8_t *block)
{
    uint32_t w[64], s[8];
    for (int i = 0; i < 16; ++i)
        w[i] = be32(block + 4 * i);
    /* Each new word needs those 2, 7, 15 and 16 places back, so the schedule can only be filled
       upwards. */
    for (int i = 16; i < 64; ++i) {
        uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    for (int i = 0; i < 8; ++i)
        s[i] = h[i];
    for (int i = 0; i < 64; ++i) {
        uint32_t t1 = s[7] + (rotr(s[4], 6) ^ rotr(s[4], 11) ^ rotr(s[4], 25)) +
                      ((s[4] & s[5]) ^ (~s[4] & s[6])) + round_k[i] + w[i];
        uint32_t t2 = (rotr(s[0], 2) ^ rotr(s[0], 13) ^ rotr(s[0], 22)) +
                      ((s[0] & s[1]) ^ (s[0] & s[2]) ^ (s[1] & s[2]));
        /* Moves from the top down so that no value is overwritten before it is copied. t1 and t2
           must already be computed, as they use the old values; afterwards s[4] holds the old
           s[3], to which t1 is added. */
        for (int j = 7; j > 0; --j)
            s[j] = s[j - 1];
        s[4] += t1;
        s[0] = t1 + t2;
    }
    for (int i = 0; i < 8; ++i)
        h[i] += s[i];
}

static void sha_start(struct sha256 *c)
{
    static const uint32_t initial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    memcpy(c->h, initial, sizeof c->h);
    c->fill = 0;
    c->total = 0;
}

static void sha_add(struct sha256 *c, const uint8_t *data, uint32_t n)
{
    c->total += n;
    while (n) {
        /* With fill 60 and n 10, the first turn takes 4 bytes and compresses the block, the second
           leaves 6 bytes waiting with fill 6. */
        uint32_t take = 64 - c->fill < n ? 64 - c->fill : n;
        memcpy(c->block + c->fill, data, take);
        c->fill += take;
        data += take;
        n -= take;
        if (c->fill == 64) {
            compress(c->h, c->block);
            c->fill = 0;
        }
    }
}

static void sha_end(struct sha256 *c, uint8_t out[32])
{
    /* Taken before the padding goes in, because sha_add counts the padding into total as well. */
    uint64_t bits = c->total * 8;
    uint8_t pad[72] = {0x80};
    /* Padding bytes before the 8-byte length, so that both end on a block boundary. A fill of 55
       gives 1, just the 0x80; a fill of 56 has no room left for the length and gives 64, which
       with the length uses all 72 bytes of pad. */
    uint32_t n = (c->fill < 56 ? 56 : 120) - c->fill;
    for (int i = 0; i < 8; ++i)
        pad[n + (uint32_t)i] = (uint8_t)(bits >> (56 - 8 * i));
    sha_add(c, pad, n + 8);
    for (int i = 0; i < 8; ++i)
        put_be32(out + 4 * i, c->h[i]);
}

void password_sha256(const uint8_t *data, uint32_t n, uint8_t out[32])
{
    struct sha256 c;
    sha_start(&c);
    sha_add(&c, data, n);
    sha_end(&c, out);
}

/* HMAC's inner and outer hashes after the padded key: each message then
 * costs its own blocks only. */
struct hmac {
    struct sha256 inner, outer;
};

/* A key longer than a block is replaced by its hash; either way the rest of k stays zero, which is
   the padding HMAC asks for. */
static void hmac_start(struct hmac *m, const uint8_t *key, uint32_t key_len)
{
    uint8_t k[64], pad[64];
    memset(k, 0, sizeof k);
    if (key_len > 64)
        password_sha256(key, key_len, k);
    else
        memcpy(k, key, key_len);
    for (int i = 0; i < 64; ++i)
        pad[i] = k[i] ^ 0x36;
    sha_start(&m->inner);
    sha_add(&m->inner, pad, 64);
    for (int i = 0; i < 64; ++i)
        pad[i] = k[i] ^ 0x5c;
    sha_start(&m->outer);
    sha_add(&m->outer, pad, 64);
}

/* Works on copies, so one hmac_start serves many messages. out may be the same buffer as data,
   since data is fully absorbed before out is written; password_pbkdf2 calls it that way with u. */
static void hmac_run(const struct hmac *m, const uint8_t *data, uint32_t n, uint8_t out[32])
{
    struct sha256 c = m->inner;
    sha_add(&c, data, n);
    sha_end(&c, out);
    c = m->outer;
    sha_add(&c, out, 32);
    sha_end(&c, out);
}

void password_pbkdf2(const uint8_t *password, uint32_t password_len, const uint8_t *salt,
                     uint32_t salt_len, uint32_t iterations, uint8_t out[32])
{
    struct hmac m;
    uint8_t first[PASSWORD_SALT_MAX + 4], u[32];
    hmac_start(&m, password, password_len);
    /* Keeps the copy within first. For stored forms parse_form has already held the salt to this
       limit. */
    if (salt_len > PASSWORD_SALT_MAX)
        salt_len = PASSWORD_SALT_MAX;
    memcpy(first, salt, salt_len);
    put_be32(first + salt_len, 1); /* the first block */
    hmac_run(&m, first, salt_len + 4, u);
    memcpy(out, u, 32);
    /* The first round is already in out, so 1000 iterations mean 999 turns here. Each round hashes
       the one before and is XORed into out. */
    for (uint32_t i = 1; i < iterations; ++i) {
        hmac_run(&m, u, 32, u);
        for (int j = 0; j < 32; ++j)
            out[j] ^= u[j];
    }
}

/* The stored form's parts. */
struct form {
    /* Filled by parse_form; salt_len counts bytes, not hex digits. */
    uint32_t iterations;
    uint8_t salt[PASSWORD_SALT_MAX];
    uint32_t salt_len;
    uint8_t hash[PASSWORD_HASH_BYTES];
};

static int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

/* Hex from s (n digits, even) into out; false on anything else. */
static bool unhex(const char *s, uint32_t n, uint8_t *out)
{
    /* The bound i + 1 < n keeps the second digit inside s when n is odd; the odd length itself is
       refused after the loop. out needs n / 2 bytes. */
    for (uint32_t i = 0; i + 1 < n; i += 2) {
        int hi = hex_digit(s[i]), lo = hex_digit(s[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out[i / 2] = (uint8_t)(hi << 4 | lo);
    }
    return !(n & 1);
}

/* f may be partly written when this returns false, so its contents count only on true. */
static bool parse_form(const char *s, uint32_t n, struct form *f)
{
    static const char prefix[] = "pbkdf2-sha256$";
    uint32_t at = sizeof prefix - 1;
    if (n < at || memcmp(s, prefix, at))
        return false;
    uint64_t iterations = 0;
    uint32_t digits = 0;
    /* Stops after 9 digits, which keeps the value small; a tenth digit then stands where the '$'
       must be and the form is refused. */
    for (; at < n && s[at] >= '0' && s[at] <= '9' && digits < 9; ++at, ++digits)
        iterations = iterations * 10 + (uint32_t)(s[at] - '0');
    if (!digits || at >= n || s[at] != '$' || iterations < PASSWORD_ITERATIONS_MIN ||
        iterations > PASSWORD_ITERATIONS_MAX)
        return false;
    uint32_t salt_at = ++at;
    while (at < n && s[at] != '$')
        ++at;
    uint32_t salt_digits = at - salt_at;
    /* The salt takes 16 to 128 digits and the hash must fill the rest exactly, so trailing text is
       refused. The test at >= n comes first so that n - at - 1 cannot wrap. An odd salt such as 17
       digits gets past here and fails in unhex. */
    if (at >= n || salt_digits < 2 * PASSWORD_SALT_MIN || salt_digits > 2 * PASSWORD_SALT_MAX ||
        n - at - 1 != 2 * PASSWORD_HASH_BYTES)
        return false;
    f->iterations = (uint32_t)iterations;
    f->salt_len = salt_digits / 2;
    return unhex(s + salt_at, salt_digits, f->salt) &&
           unhex(s + at + 1, 2 * PASSWORD_HASH_BYTES, f->hash);
}

bool password_form_valid(const char *form, uint32_t form_len)
{
    struct form f;
    return parse_form(form, form_len, &f);
}

bool password_matches(const char *form, uint32_t form_len, const char *typed, uint32_t typed_len)
{
    struct form f;
    uint8_t got[32], differ = 0;
    if (!parse_form(form, form_len, &f))
        return false;
    password_pbkdf2((const uint8_t *)typed, typed_len, f.salt, f.salt_len, f.iterations, got);
    /* Gathers the differing bits of all 32 bytes instead of leaving at the first mismatch. */
    for (int i = 0; i < 32; ++i)
        differ |= got[i] ^ f.hash[i];
    return !differ;
}
