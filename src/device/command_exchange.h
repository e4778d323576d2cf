// One command to the device in flash identity: send a 384-byte packet by a
// class request, then poll its reply until the device reports it done.
#pragma once

#include <cstdint>

constexpr uint8_t REPLY_DONE = 0x56;  // "V": command complete, reply valid
constexpr uint8_t REPLY_BUSY = 0x55;  // "U": command still running

constexpr uint32_t packet_size_bytes = 384;

// The line a command prints when no connection is open: the status
// direction has always spelt it with a capital, the data direction and the
// erase without.
constexpr const char *no_connection_write_text = "Open flash device err";
constexpr const char *no_connection_read_text = "open flash device err";

// The guard before every command: 0 when one may go out, a connection open
// and the stop gate letting it through; -1 after closed_line when no
// connection is open, or silently when a stop holds it back.
int command_may_go(const char *closed_line);

// Sends src_buf[0..383]; returns the byte count of the done reply, or -1.
int write_buf_2_flash(const uint8_t *src_buf);

// Sends src_buf[0..383]; on success replaces those bytes with the answer (the
// reply less its status byte, zero-filled) and returns 0; else -1, src_buf untouched.
int read_flash_2_buf(uint8_t *src_buf);

// As read_flash_2_buf, but returns how many answer bytes the device actually
// sent, so a caller can distinguish what the reply carried from the zero fill.
int read_flash_answer(uint8_t *src_buf);
