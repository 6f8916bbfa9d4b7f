/* A C decoder for support files, ported from tests/dqv_decode.py: markers,
 * CRLF lines of at most 76 characters, the least-significant-bit-first
 * base64 variant with '=' padding, the NUL after the name, inflate. */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*dqv_section_fn)(void* ctx, const char* name, size_t name_len, const unsigned char* content,
                               size_t content_len);

/* Decodes every section; 0 on success, -1 on a format fault. */
int dqv_decode(const unsigned char* file, size_t len, dqv_section_fn fn, void* ctx);

#ifdef __cplusplus
}
#endif
