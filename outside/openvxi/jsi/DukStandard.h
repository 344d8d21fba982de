// What the script engine needs to know of a context's standard objects that
// Duktape's API does not tell: a record of them to compare, and the own keys
// of an object. Compiled with Duktape itself (DukStandard.c).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <duktape.h>

#ifdef __cplusplus
extern "C" {
#endif

// Writes into out (at most cap words) the record of the thread's standard
// objects: its global object and built-ins, and every object reachable from
// them through property values, accessors and prototypes; for each its type
// and attribute flags, extensibility, prototype, native function, array
// length and part, and own properties in order (key, attributes, value).
// Objects appear as the order the walk found them in and strings as their
// text, so heaps built alike have equal records, and a heap whose record
// is still that one has its standard objects as built. Returns the words
// the record takes (more than cap: call again with room), or 0 when the
// objects are too many to record.
size_t vxi_duk_record_standard(duk_context *ctx, uint64_t *out, size_t cap);

// The bytes a walk over the standard objects works in.
size_t vxi_duk_walk_bytes(void);

// 1 when the record of the thread's standard objects is now the given one
// (n words), else 0. work is vxi_duk_walk_bytes() bytes, aligned for
// pointers, for the walk to work in (its content does not matter); with
// NULL it takes its own from malloc.
int vxi_duk_same_standard(duk_context *ctx, const uint64_t *record, size_t n, void *work);

// Writes into out (at most cap) the keys of the own properties of the object
// at idx (interned, as Duktape holds them); returns how many it has.
size_t vxi_duk_own_keys(duk_context *ctx, duk_idx_t idx, const void **out, size_t cap);

// Deletes from the object at idx every own property whose key is not among
// keys (sorted ascending, n of them). Returns 0 when one could not be
// deleted (not configurable), else 1.
int vxi_duk_delete_other_keys(duk_context *ctx, duk_idx_t idx, const void *const *keys, size_t n);

#ifdef __cplusplus
}
#endif
