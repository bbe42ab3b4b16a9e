/* The editor password: PBKDF2-HMAC-SHA256 (RFC 8018) over the password
 * typed, compared with the stored form
 *   pbkdf2-sha256$ITERATIONS$SALT$HASH
 * where SALT (8 to 64 bytes) and HASH (32 bytes) are lower-case hex. Shared
 * by the loader (freestanding) and the host command that makes the form. */
#ifndef KIT_LOADER_PASSWORD_H
#define KIT_LOADER_PASSWORD_H

#include <stdbool.h>
#include <stdint.h>

enum {
    PASSWORD_HASH_BYTES = 32,
    PASSWORD_SALT_MAX = 64,
    PASSWORD_SALT_MIN = 8,
    PASSWORD_ITERATIONS_MIN = 1000,
    PASSWORD_ITERATIONS_MAX = 10000000,
    /* The stored form's longest text, its NUL included. */
    PASSWORD_FORM_SIZE = 14 + 9 + 1 + 2 * PASSWORD_SALT_MAX + 1 + 2 * PASSWORD_HASH_BYTES + 1,
};

/* SHA-256 of n bytes. */
void password_sha256(const uint8_t *data, uint32_t n, uint8_t out[32]);

/* PBKDF2-HMAC-SHA256, one block (32 bytes) of output. */
void password_pbkdf2(const uint8_t *password, uint32_t password_len, const uint8_t *salt,
                     uint32_t salt_len, uint32_t iterations, uint8_t out[32]);

/* Whether form (form_len bytes) is a well-formed stored password. */
bool password_form_valid(const char *form, uint32_t form_len);

/* Whether the typed password matches the stored form; false for a form
 * that is not well-formed. The comparison takes the same time wherever the
 * hashes differ. */
bool password_matches(const char *form, uint32_t form_len, const char *typed, uint32_t typed_len);

#endif
