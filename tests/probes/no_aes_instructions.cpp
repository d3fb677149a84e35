// Linked into a program in place of BearSSL's probes for the processor's AES instructions, which then
// answer, as on a processor without them, that there are none: the program runs the library's
// constant-time software engine, chosen the way it is chosen there.
#include <bearssl_block.h>

extern "C" {

const br_block_cbcenc_class* br_aes_x86ni_cbcenc_get_vtable() { return nullptr; }
const br_block_cbcdec_class* br_aes_x86ni_cbcdec_get_vtable() { return nullptr; }
}
