/* Duktape, and the walks over its objects that need its inner layout. */
#include "duktape.c"

#include "DukStandard.h"

#define VXI_MAX_OBJECTS 1024
#define VXI_SEEN_SLOTS 4096 /* open addressing, at most a quarter full */

/* The heap's own marks (collection state), which change with no script. */
#define VXI_HEAP_MARKS                                                                  \
	(DUK_HEAPHDR_FLAG_REACHABLE | DUK_HEAPHDR_FLAG_TEMPROOT | DUK_HEAPHDR_FLAG_FINALIZABLE | \
	 DUK_HEAPHDR_FLAG_FINALIZED)

/* Words that open the parts of a record. */
#define VXI_WORD_OBJECT 0x6f626a0000000000ULL
#define VXI_WORD_STRING 0x7374720000000000ULL
#define VXI_WORD_OTHER 0x6f74680000000000ULL

/* A record (or its comparison): objects appear as the order in which the
 * walk found them, strings as their bytes, so two heaps built alike give
 * the same record and a record proves a heap's standard objects are as
 * built. */
typedef struct {
	uint64_t *out;         /* the record written, or */
	const uint64_t *want;  /* the record compared with */
	size_t cap;
	size_t used;
	int differs;
	int overflow;
	duk_hobject *seen[VXI_MAX_OBJECTS]; /* in the order found */
	size_t nseen;
	duk_uint16_t slots[VXI_SEEN_SLOTS]; /* 1 + the place in seen; 0 for a free slot */
} vxi_record;

static void vxi_put(vxi_record *r, uint64_t w) {
	if (r->want != NULL) {
		if (r->used >= r->cap || r->want[r->used] != w) r->differs = 1;
	} else if (r->used < r->cap) {
		r->out[r->used] = w;
	}
	r->used++;
}

/* The object's place in the walk (found now if new), from 1; 0 for none. */
static uint64_t vxi_visit(vxi_record *r, duk_hobject *h) {
	size_t i;
	if (h == NULL) return 0;
	i = (size_t) (((uint64_t) (uintptr_t) h * 0x9E3779B97F4A7C15ULL) >> 52); /* 12 bits */
	while (r->slots[i] != 0) {
		if (r->seen[r->slots[i] - 1] == h) return (uint64_t) r->slots[i];
		i = (i + 1) & (VXI_SEEN_SLOTS - 1);
	}
	if (r->nseen == VXI_MAX_OBJECTS) {
		r->overflow = 1;
		return 0;
	}
	r->seen[r->nseen++] = h;
	r->slots[i] = (duk_uint16_t) r->nseen;
	return (uint64_t) r->nseen;
}

static void vxi_put_object_ref(vxi_record *r, duk_hobject *h) {
	vxi_put(r, VXI_WORD_OBJECT | vxi_visit(r, h));
}

static void vxi_put_string(vxi_record *r, duk_hstring *s) {
	const duk_uint8_t *p = DUK_HSTRING_GET_DATA(s);
	size_t n = DUK_HSTRING_GET_BYTELEN(s);
	size_t i;
	vxi_put(r, VXI_WORD_STRING | (uint64_t) n);
	for (i = 0; i < n; i += 8) {
		uint64_t w = 0;
		memcpy(&w, p + i, n - i < 8 ? n - i : 8);
		vxi_put(r, w);
	}
}

static void vxi_put_value(vxi_record *r, duk_tval *tv) {
	vxi_put(r, (uint64_t) DUK_TVAL_GET_TAG(tv));
	if (DUK_TVAL_IS_NUMBER(tv)) {
		duk_double_t d = DUK_TVAL_GET_NUMBER(tv);
		uint64_t bits;
		memcpy(&bits, &d, sizeof(bits));
		vxi_put(r, bits);
	} else if (DUK_TVAL_IS_HEAP_ALLOCATED(tv)) {
		duk_heaphdr *h = DUK_TVAL_GET_HEAPHDR(tv);
		switch (DUK_HEAPHDR_GET_TYPE(h)) {
		case DUK_HTYPE_OBJECT: vxi_put_object_ref(r, (duk_hobject *) h); break;
		case DUK_HTYPE_STRING: vxi_put_string(r, (duk_hstring *) h); break;
		default: vxi_put(r, VXI_WORD_OTHER | (uint64_t) (uintptr_t) h); break; /* none as built */
		}
	} else if (DUK_TVAL_IS_LIGHTFUNC(tv)) {
		duk_c_function fp;
		duk_uint32_t flags;
		DUK_TVAL_GET_LIGHTFUNC(tv, fp, flags);
		vxi_put(r, (uint64_t) (uintptr_t) fp);
		vxi_put(r, (uint64_t) flags);
	} else if (DUK_TVAL_IS_BOOLEAN(tv)) {
		vxi_put(r, (uint64_t) DUK_TVAL_GET_BOOLEAN(tv));
	} else if (DUK_TVAL_IS_POINTER(tv)) {
		vxi_put(r, (uint64_t) (uintptr_t) DUK_TVAL_GET_POINTER(tv));
	}
}

static void vxi_put_object(vxi_record *r, duk_heap *heap, duk_hobject *h) {
	duk_uint_fast32_t i;
	vxi_put(r, (uint64_t) (DUK_HEAPHDR_GET_FLAGS_RAW(&h->hdr) & ~(duk_uint32_t) VXI_HEAP_MARKS));
	vxi_put_object_ref(r, DUK_HOBJECT_GET_PROTOTYPE(heap, h));
	if (DUK_HOBJECT_IS_NATFUNC(h)) {
		duk_hnatfunc *f = (duk_hnatfunc *) h;
		vxi_put(r, (uint64_t) (uintptr_t) f->func);
		vxi_put(r, ((uint64_t) (uint16_t) f->nargs << 16) | (uint64_t) (uint16_t) f->magic);
	}
	if (DUK_HOBJECT_IS_ARRAY(h)) {
		duk_harray *a = (duk_harray *) h;
		vxi_put(r, ((uint64_t) a->length << 1) | (a->length_nonwritable ? 1u : 0u));
	}
	vxi_put(r, (uint64_t) DUK_HOBJECT_GET_ASIZE(h));
	for (i = 0; i < DUK_HOBJECT_GET_ASIZE(h); i++) vxi_put_value(r, DUK_HOBJECT_A_GET_VALUE_PTR(heap, h, i));
	for (i = 0; i < DUK_HOBJECT_GET_ENEXT(h); i++) {
		duk_hstring *key = DUK_HOBJECT_E_GET_KEY(heap, h, i);
		if (key == NULL) continue; /* a deleted property's slot */
		vxi_put_string(r, key);
		vxi_put(r, (uint64_t) DUK_HOBJECT_E_GET_FLAGS(heap, h, i));
		if (DUK_HOBJECT_E_SLOT_IS_ACCESSOR(heap, h, i)) {
			vxi_put_object_ref(r, DUK_HOBJECT_E_GET_VALUE_GETTER(heap, h, i));
			vxi_put_object_ref(r, DUK_HOBJECT_E_GET_VALUE_SETTER(heap, h, i));
		} else {
			vxi_put_value(r, DUK_HOBJECT_E_GET_VALUE_PTR(heap, h, i));
		}
	}
	vxi_put(r, ~(uint64_t) 0); /* end of the object */
}

/* Records (or compares) the thread's standard objects; the words used, 0
 * when they are too many. */
static size_t vxi_walk_standard(duk_hthread *thr, vxi_record *r) {
	size_t i;
	r->used = 0;
	r->nseen = 0;
	r->overflow = 0;
	r->differs = 0;
	memset(r->slots, 0, sizeof(r->slots));
	/* The global environment is left out: the engine gives each run of
	 * code in an inner scope one of its own, over the same global object. */
	for (i = 0; i < DUK_NUM_BUILTINS; i++) {
		if (i != DUK_BIDX_GLOBAL_ENV) vxi_put_object_ref(r, thr->builtins[i]);
	}
	for (i = 0; i < r->nseen && !r->overflow && !r->differs; i++) vxi_put_object(r, thr->heap, r->seen[i]);
	return r->overflow ? 0 : r->used;
}

static size_t vxi_walk(duk_context *ctx, uint64_t *out, const uint64_t *want, size_t cap, int *differs, void *work) {
	vxi_record *r = (vxi_record *) (work != NULL ? work : malloc(sizeof(vxi_record)));
	size_t used;
	if (r == NULL) return 0;
	r->out = out;
	r->want = want;
	r->cap = cap;
	used = vxi_walk_standard((duk_hthread *) ctx, r);
	*differs = r->differs;
	if (work == NULL) free(r);
	return used;
}

size_t vxi_duk_walk_bytes(void) { return sizeof(vxi_record); }

size_t vxi_duk_record_standard(duk_context *ctx, uint64_t *out, size_t cap) {
	int differs;
	return vxi_walk(ctx, out, NULL, cap, &differs, NULL);
}

int vxi_duk_same_standard(duk_context *ctx, const uint64_t *record, size_t n, void *work) {
	int differs = 0;
	size_t used = vxi_walk(ctx, NULL, record, n, &differs, work);
	return used == n && !differs;
}

size_t vxi_duk_own_keys(duk_context *ctx, duk_idx_t idx, const void **out, size_t cap) {
	duk_hthread *thr = (duk_hthread *) ctx;
	duk_hobject *h = duk_require_hobject(thr, idx);
	duk_uint_fast32_t i;
	size_t n = 0;
	for (i = 0; i < DUK_HOBJECT_GET_ENEXT(h); i++) {
		duk_hstring *key = DUK_HOBJECT_E_GET_KEY(thr->heap, h, i);
		if (key == NULL) continue;
		if (n < cap) out[n] = key;
		n++;
	}
	return n;
}

static int vxi_has_key(const void *const *keys, size_t n, const void *key) {
	size_t lo = 0, hi = n;
	while (lo < hi) {
		size_t mid = lo + (hi - lo) / 2;
		if ((uintptr_t) keys[mid] == (uintptr_t) key) return 1;
		if ((uintptr_t) keys[mid] < (uintptr_t) key) lo = mid + 1;
		else hi = mid;
	}
	return 0;
}

int vxi_duk_delete_other_keys(duk_context *ctx, duk_idx_t idx, const void *const *keys, size_t n) {
	duk_hthread *thr = (duk_hthread *) ctx;
	duk_hobject *h = duk_require_hobject(thr, idx);
	duk_uint_fast32_t i;
	if (DUK_HOBJECT_GET_ASIZE(h) != 0) return 0;
	/* Deleting may run finalizers that add or remove properties: the
	 * layout is read again for every slot, and the record of the standard
	 * objects tells whether anything else changed. */
	for (i = 0; i < DUK_HOBJECT_GET_ENEXT(h); i++) {
		duk_hstring *key = DUK_HOBJECT_E_GET_KEY(thr->heap, h, i);
		if (key == NULL || vxi_has_key(keys, n, key)) continue;
		if (!duk_hobject_delprop_raw(thr, h, key, 0)) return 0;
	}
	return 1;
}
