// Socket options for the engine's relay connections. Never fail: refused options keep defaults.
#pragma once

namespace corvane::core {

inline constexpr int kCarrierSocketBuffer = 2 * 1024 * 1024;

// Carrier TCP sockets: Nagle off, keep-alive on, 2 MiB buffers; right after connect.
void tune_socket(int fd);
// The QUIC UDP socket: the largest of 4, 2, 1 MiB that the system grants for both buffers.
void tune_udp_socket(int fd);
// Sender-side congestion control for long lossy paths; silently keeps the default
// where the kernel offers no BBR.
void try_set_bbr(int fd);
// Caps the bytes a TCP socket holds that it has not sent yet, so a writer's backlog waits in
// user space, where it can still be reordered, instead of in the kernel's FIFO.
void set_notsent_lowat(int fd, int bytes);

}  // namespace corvane::core
