// The station's own output (its plain lines, its view, its summary), written
// without ever waiting on the reader: a paused terminal, a stalled pipe or
// ssh session must not stop the loop that takes devices, reaps runs and
// answers signals. What the output cannot take yet waits here, bounded.
#pragma once

#include <cstddef>
#include <cstdint>

// Plain lines kept while the output takes none, in bytes; those beyond are
// dropped, and counted in one line once the output takes lines again.
constexpr size_t out_waiting_bytes_max = 256 * 1024;
// After a stop signal, the station's last lines get this long to go out.
constexpr uint64_t out_stop_wait_ms = 1000;

// Writes fd (standard output) from here on without blocking: a pipe, a
// FIFO or a terminal through a description of its own opened non-blocking,
// so that the caller's description is left as it was; a socket by
// MSG_DONTWAIT; a regular file as it is. Forgets what an earlier call kept.
void out_begin(int fd);
// A whole line, its newline included, written at once if nothing waits and
// the output takes it, else kept (or dropped and counted past the bound).
// Before out_begin: written to standard output as it is.
void out_line(const char *line, size_t n);
// A frame of the live view: as a line, but never dropped. Draw one only when
// out_waiting() is false, so that frames reach the terminal whole and in
// turn, and a frame not drawn yet is replaced by the next.
void out_frame(const char *bytes, size_t n);
// Lines past the bound are kept from here on: the summary is never dropped.
void out_keep_all();
// Something waits for the output, and the fd to poll for POLLOUT (-1: none).
bool out_waiting();
int out_poll_fd();
// Writes what the output takes now.
void out_flush();
// Waits for the output to take everything kept, under the station's open
// signal mask: for as long as it takes until a stop signal comes, then at
// most out_stop_wait_ms more; what is left then is dropped.
void out_drain();
