// Placeholder receive path; replaced by the real one.
#include "recv.h"

int mc_recv_impl(int, void *, int, int) { return -1; }
int mc_recv_loop(mc_pcb *, uint8_t *, int) { return -1; }
int mc_recv_control(mc_pcb *, const mc_header *, mc_buf *) { return 0; }
int mc_recv_data(mc_pcb *, const mc_header *, mc_buf *) { return -1; }
int mc_queue_insert(mc_pcb *, mc_buf *, uint32_t, const mc_header *) { return -1; }
int mc_block_check(mc_pcb *, uint8_t *, int) { return 0; }
int mc_deliver(mc_pcb *, uint8_t *, uint32_t, int) { return 0; }
int mc_drop_block(mc_pcb *, uint32_t) { return 1; }
void mc_queue_free(mc_pcb *) {}
