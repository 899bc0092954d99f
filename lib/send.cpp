// Placeholder send path; replaced by the real one.
#include "send.h"

int mc_send_impl(int, const void *, int, int) { return -1; }
int mc_pcb_send(mc_pcb *, uint32_t) { return -1; }
int mc_send_ur(mc_pcb *, uint32_t, uint32_t) { return -1; }
int mc_send_lr(mc_pcb *, uint32_t, uint32_t) { return -1; }
int mc_send_control(mc_pcb *, int) { return -1; }
int mc_packet_output(mc_pcb *, mc_buf *, uint32_t, uint32_t, uint8_t) { return -1; }
int mc_pace_refill(uint32_t) { return -1; }
