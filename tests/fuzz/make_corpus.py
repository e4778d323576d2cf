#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into corpus/<target>/.

Each seed is a short, readable scenario the fuzzer starts from: the paths a
healthy device takes, plus a few misbehaviours. Run it again after changing an
input format; the seeds are checked in, so CTest needs no Python.
"""
import pathlib
import zlib

HERE = pathlib.Path(__file__).resolve().parent

# fuzz_device_replies ---------------------------------------------------------
# Header: op (top bit: stuck at the end), 32-bit address, 16-bit length; then one entry per transfer (see
# scripted_device.cpp): 0x00-0x0C an error, 0x0D-0x0F a 16-bit count follows,
# 0x10-0x7F a count of op-0x10, 0x80-0xFF the whole length; IN replies follow.
OPS = ["read_mem", "read_buf", "read_answer", "read_2_buf", "write_buf_2_flash", "firm_write_buf",
       "flash_erase", "erase_sector", "init_device", "update", "bootloader_check", "no_connection"]
FULL = b"\x80"
TIMEOUT = b"\x06"
DONE = 0x56
BUSY = 0x55


STUCK = 0x80  # in the op byte: at the end of the script the device repeats its last reply


def header(op, addr=0, length=0, stuck=False):
    return bytes([OPS.index(op) | (STUCK if stuck else 0)]) + addr.to_bytes(4, "big") + length.to_bytes(2, "big")


def count(n):
    return b"\x0d" + n.to_bytes(2, "big")


def send(failures=0):
    """GET_LEN, SET_CUR (after some failed attempts), GET_LEN."""
    return FULL + b"\x80\x01" + TIMEOUT * failures + FULL + FULL + b"\x80\x01"


def status_reply(status=DONE):
    return count(1) + bytes([status])


def read_reply(addr, data, stated=None):
    stated = len(data) if stated is None else stated
    head = bytearray(16)
    head[0:3] = b"\x51\xa1\x03"
    head[5:9] = addr.to_bytes(4, "big")
    head[11:13] = stated.to_bytes(2, "big")
    return count(1 + 16 + len(data)) + bytes([DONE]) + bytes(head) + bytes(data)


def exchange(reply, failures=0, busy=0):
    return send(failures) + status_reply(BUSY) * busy + reply


def feature():
    return b"\x10"  # SET_FEATURE moves no bytes


def pattern(n, seed):
    return bytes((i * 7 + seed) & 0xFF for i in range(n))


def update_image():
    """The image fuzz_device_replies writes on its update operation."""
    size = 0x32000 + 700
    img = bytearray(((i * 2654435761) & 0xFFFFFFFF) >> 13 & 0xFF for i in range(size))
    crc = zlib.crc32(bytes(img[:-4])) ^ 0xFFFFFFFF
    img[-4:] = crc.to_bytes(4, "big")
    return bytes(img)


def reads(addr, data):
    out = b""
    for off in range(0, len(data), 256):
        chunk = data[off:off + 256]
        out += exchange(read_reply(addr + off, chunk))
    return out


def device_replies_seeds():
    seeds = {}
    seeds["read_mem_600"] = header("read_mem", 0x1000, 599) + reads(0x1000, pattern(600, 1))
    # The device sends less than asked, after a busy reply: the tool must go on from there.
    seeds["read_mem_short_answers"] = (header("read_mem", 0x2000, 299) +
                                       exchange(read_reply(0x2000, pattern(100, 2)), busy=2) +
                                       exchange(read_reply(0x2064, pattern(200, 3))))
    # A stated length beyond what the reply carried.
    seeds["read_mem_overstated"] = header("read_mem", 0, 255) + exchange(read_reply(0, pattern(20, 4), stated=256))
    seeds["read_buf_256"] = header("read_buf", 0x7000, 256) + exchange(read_reply(0x7000, pattern(256, 5)))
    seeds["read_buf_zero_length_poll"] = (header("read_buf", 0x10, 16) + send() + b"\x10" +
                                          read_reply(0x10, pattern(16, 6)))
    seeds["read_answer_full"] = header("read_answer", 0x30, 0) + send() + FULL + bytes([DONE]) + pattern(383, 7)
    seeds["read_2_buf_garbage"] = header("read_2_buf", 0, 0) + send() + (FULL + b"\xa5" + bytes(383)) * 3
    seeds["write_retries_then_done"] = header("write_buf_2_flash", 0x1234, 0) + exchange(status_reply(), 3, 4)
    seeds["write_never_sent"] = header("write_buf_2_flash", 0, 0) + FULL + b"\x80\x01" + TIMEOUT * 22
    seeds["firm_write_buf_256"] = header("firm_write_buf", 0x7100, 256) + exchange(status_reply())
    seeds["firm_write_buf_too_long"] = header("firm_write_buf", 0, 257)
    seeds["flash_erase"] = header("flash_erase", 0x3000, 0x20) + exchange(status_reply())
    seeds["erase_sector_3"] = header("erase_sector", 0x7000, 2) + exchange(status_reply()) * 3
    seeds["init_device"] = header("init_device") + exchange(status_reply()) * 3
    seeds["no_connection"] = header("no_connection", 0x100, 10)
    # Devices stuck on one reply: busy for ever, and done with one byte at a time.
    seeds["stuck_busy_write"] = header("write_buf_2_flash", stuck=True) + send() + status_reply(BUSY)
    seeds["stuck_busy_read"] = header("read_2_buf", stuck=True) + send() + status_reply(BUSY)
    seeds["stuck_one_byte_reads"] = header("read_mem", 0, 299, stuck=True) + send() + read_reply(0, b"\x42")
    seeds["stuck_failing_sends"] = header("init_device", stuck=True) + FULL + b"\x80\x01" + TIMEOUT
    img = update_image()
    flash_part = img[0x32000:]
    seeds["update_success"] = (header("update") + feature() + exchange(status_reply()) * 3 + feature() +
                               reads(0, b"\xff" * 4096) + exchange(status_reply()) +
                               exchange(status_reply()) * 3 + reads(0, flash_part) + feature())
    seeds["update_read_back_differs"] = (header("update") + feature() + exchange(status_reply()) * 3 + feature() +
                                         reads(0, b"\xff" * 4096) + exchange(status_reply()) +
                                         exchange(status_reply()) * 3 + reads(0, bytes(700)) +
                                         exchange(status_reply()))
    first_sector = (flash_part + bytes(4096))[:4096]
    seeds["bootloader_check_in"] = header("bootloader_check") + reads(0, first_sector)
    seeds["bootloader_check_not_in"] = header("bootloader_check") + reads(0, first_sector[:-1] + b"\x01")
    return seeds


# fuzz_image_file -------------------------------------------------------------
# Header: flags (bits 0-1 flash sector 0 before, bit 2 raw, bit 3 seal, bit 4
# seal the first 409600 bytes), size anchor, signed 16-bit distance; then the body.
BLANK, SAME, NEAR_SAME, OTHER_SECTOR = range(4)
RAW, SEAL, SEAL_PREFIX = 0x04, 0x08, 0x10
ANCHORS = [0, 4, 0x32000, 0x33000, 0x39000, 0x3A000, 409600]
BODY = bytes(range(1, 17))


def image_file(flags, anchor=0, distance=0, body=BODY):
    return bytes([flags, ANCHORS.index(anchor)]) + distance.to_bytes(2, "big", signed=True) + body


def sealed(data):
    return data + (zlib.crc32(data) ^ 0xFFFFFFFF).to_bytes(4, "big")


def image_file_seeds():
    seeds = {}
    seeds["empty"] = image_file(RAW, body=b"")
    seeds["three_bytes"] = image_file(RAW, body=b"abc")
    seeds["only_a_trailer"] = image_file(RAW, body=b"\xff\xff\xff\xff")
    seeds["abc_sealed"] = image_file(RAW, body=sealed(b"abc"))
    seeds["abc_trailer_reversed"] = image_file(RAW, body=b"abc" + sealed(b"abc")[3:][::-1])
    seeds["boot_area_only"] = image_file(SEAL, 0x32000)
    seeds["one_payload_byte"] = image_file(SEAL, 0x32000, 1)
    seeds["first_sector_cut_short"] = image_file(SAME | SEAL, 0x33000, -1)
    seeds["first_sector_near_same"] = image_file(NEAR_SAME | SEAL, 0x33000)
    seeds["bootloader_in_no_app"] = image_file(SAME | SEAL, 0x39000)
    seeds["bootloader_in_one_app_byte"] = image_file(SAME | SEAL, 0x39000, 1)
    seeds["bootloader_in_app_sector"] = image_file(SAME | SEAL, 0x3A000)
    seeds["other_flash_app_sector"] = image_file(OTHER_SECTOR | SEAL, 0x3A000, -1)
    seeds["bad_trailer"] = image_file(BLANK, 0x39000, 100)
    seeds["largest"] = image_file(BLANK | SEAL, 409600)
    seeds["largest_bootloader_in"] = image_file(SAME | SEAL, 409600)
    seeds["one_past_largest"] = image_file(BLANK | SEAL, 409600, 1)
    seeds["one_past_largest_loaded_part_valid"] = image_file(BLANK | SEAL_PREFIX, 409600, 1)
    return seeds


# fuzz_update -----------------------------------------------------------------
# Header: flags (bits 0-1 flash before, bit 2 raw, bit 3 seal), size base
# (bit 0: 0x39000, else 0x32000), 16-bit flash part size from 32 bytes short of
# the base, fault kind, its command, 16-bit value, 16-bit nth, times; flash
# 0x1000-0x6FFF under a sector 0 of the image's (Rest) and its 16-bit address;
# a power cut or a stop, and the 16-bit transfer it comes at less one; then the body.
BEFORE_BLANK, BOOTLOADER, SAME_IMAGE, OTHER = range(4)
FAULTS = [None, "send_fails", "send_short", "poll_fails", "garbage_status", "zero_length_poll", "busy",
          "answer_length", "reply_truncated", "corrupt_read", "set_feature_fails", "odd_status", "short_reply",
          "short_answer", "programs_nothing", "device_gone"]
CMDS = ["any", "init_qr", "init", "program", "read", "sector_erase", "chip_erase", "unknown"]
RESTS = ["alike", "sector_1_first_byte", "sector_1_last_byte", "sector_6_first_byte", "sector_6_last_byte",
         "blank", "older_bootloader", "drawn_byte"]
INTERRUPTS = [None, "power_cut", "SIGINT", "SIGTERM", "SIGHUP"]
SHORT = 32

# The device's transfers of an update: four per exchange (GET_LEN, SET_CUR,
# GET_LEN, GET_CUR). Before the first erase: status signal 1, three init
# exchanges, status signal 1, sixteen reads of sector 0, and when it matches
# 96 reads of 0x1000-0x6FFF.
EXCHANGE = 4
BEFORE_ERASE = 1 + 3 * EXCHANGE + 1 + 16 * EXCHANGE
BEFORE_ERASE_KEPT = BEFORE_ERASE + 96 * EXCHANGE


def send_of(before, nth):
    """The transfer that carries the command of the nth exchange after `before`."""
    return before + (nth - 1) * EXCHANGE + 2


def image(flags, size=0x32000, fault=None, cmd="any", value=0, nth=0, times=0, rest="alike", rest_addr=0,
          interrupt=None, at=1, body=BODY):
    base = 0x39000 if size >= 0x39000 - SHORT else 0x32000
    return (bytes([flags, 1 if base == 0x39000 else 0]) + (size - base + SHORT).to_bytes(2, "big") +
            bytes([FAULTS.index(fault), CMDS.index(cmd)]) + value.to_bytes(2, "big") + nth.to_bytes(2, "big") +
            bytes([times, RESTS.index(rest)]) + rest_addr.to_bytes(2, "big") +
            bytes([INTERRUPTS.index(interrupt)]) + (at - 1).to_bytes(2, "big") + body)


def update_seeds():
    seeds = {}
    seeds["small_sealed"] = image(SEAL, 0x32000 + 1000)
    seeds["two_sectors_sealed"] = image(SEAL, 0x32000 + 8192)
    seeds["no_payload"] = image(SEAL, 0x32000)
    seeds["bad_trailer"] = image(BEFORE_BLANK, 0x32000 + 1000)
    seeds["bootloader_kept"] = image(BOOTLOADER | SEAL, 0x39000 + 500)
    seeds["bootloader_kept_no_app"] = image(BOOTLOADER | SEAL, 0x39000)
    # Its first flash sector is all ones: a blank flash already "holds" it.
    seeds["erased_looking_bootloader"] = image(BEFORE_BLANK | SEAL, 0x39000 + 300, body=b"\xff")
    seeds["same_image_again"] = image(SAME_IMAGE | SEAL, 0x32000 + 5000)
    seeds["other_flash"] = image(OTHER | SEAL, 0x32000 + 2000)
    seeds["raw_tiny"] = image(RAW | SEAL, body=b"\x00\x01\x02\x03\x04\x05\x06\x07")
    seeds["corrupt_read_verify_fails"] = image(SEAL, 0x32000 + 3000, "corrupt_read", value=0x10, nth=0, times=0xFF)
    seeds["busy_erase"] = image(SEAL, 0x32000 + 8000, "busy", "sector_erase", 0xFFFF, 1, 0)
    # Every read answer states 100 bytes: taken while 100 or more are asked, refused after.
    seeds["answers_state_100_bytes"] = image(BOOTLOADER | SEAL, 0x39000 + 800, "answer_length", "read", 100, 0, 0xFF)
    seeds["send_retries"] = image(SEAL, 0x32000 + 600, "send_fails", "program", 5, 0, 0xFF)
    # The first read of sector 0 lies: the tool rewrites a bootloader that was in, and succeeds.
    seeds["lying_bootloader_check"] = image(SAME_IMAGE | SEAL, 0x32000 + 0x1603, "corrupt_read", "read", 0, 0, 0)
    # Found by fuzzing: sends of four commands fail beyond the budget from the
    # 20th program on (3 init, 16 reads, 2 erases before), which sector 0 last
    # puts in sector 0.
    seeds["write_fails_after_sector_0"] = image(SEAL, 0x32000 + 8000, "send_fails", "any", 28, 41, 3)
    # The fault kinds of the device that answers oddly, loses programs or leaves.
    seeds["odd_status_on_reads"] = image(SEAL, 0x32000 + 1000, "odd_status", "read", 0x42, 0, 0xFF)
    seeds["short_reply_to_a_program"] = image(SEAL, 0x32000 + 1000, "short_reply", "program", 0, 2, 1)
    seeds["short_answers"] = image(BOOTLOADER | SEAL, 0x39000 + 600, "short_answer", "read", 100, 0, 0xFF)
    # A chunk of sector 1 acknowledged but not programmed: sector 0 then
    # matches over it until the failed read-back has it erased again.
    seeds["programs_nothing_in_sector_1"] = image(SEAL, 0x32000 + 5000, "programs_nothing", "program", 1, 1, 1)
    seeds["device_gone_at_the_erase"] = image(SEAL, 0x32000 + 5000, "device_gone", "sector_erase", 1, 0, 0xFF)
    # Sector 0 alike, sectors 1-6 unlike: the whole image is written.
    for rest in RESTS[1:]:
        seeds["sector_0_alike_" + rest] = image(BOOTLOADER | SEAL, 0x39000 + 700, rest=rest, rest_addr=0x2345)
    # Left so by a cut-off update, on a device that leaves at the first erase:
    # the tool cannot mend what it cannot reach.
    seeds["sector_0_alike_blank_device_gone"] = image(BOOTLOADER | SEAL, 0x39000 + 700, "device_gone",
                                                      "sector_erase", 0, 0, 0xFF, rest="blank")
    # 5000 bytes written whole: 2 erases, 4 chunks past sector 0, 16 of it, 20 reads.
    programs = BEFORE_ERASE + 2 * EXCHANGE
    read_back = programs + 20 * EXCHANGE
    seeds["power_cut_in_sector_0"] = image(SEAL, 0x32000 + 5000, interrupt="power_cut", at=send_of(programs, 7))
    seeds["power_cut_in_the_rest_of_the_bootloader_check"] = image(
        BOOTLOADER | SEAL, 0x39000 + 800, interrupt="power_cut", at=send_of(BEFORE_ERASE, 60))
    seeds["power_cut_at_the_read_back"] = image(SEAL, 0x32000 + 5000, interrupt="power_cut",
                                                at=send_of(read_back, 10))
    seeds["sigint_in_sector_0"] = image(SEAL, 0x32000 + 5000, interrupt="SIGINT", at=send_of(programs, 7))
    seeds["sigterm_at_the_erase"] = image(SEAL, 0x32000 + 5000, interrupt="SIGTERM", at=send_of(BEFORE_ERASE, 1))
    seeds["sighup_in_the_rest_of_the_bootloader_check"] = image(
        BOOTLOADER | SEAL, 0x39000 + 800, interrupt="SIGHUP", at=send_of(BEFORE_ERASE, 40))
    # During the last read-back exchange the update has nothing left to stop.
    seeds["sigterm_in_the_last_read"] = image(SEAL, 0x32000 + 5000, interrupt="SIGTERM", at=send_of(read_back, 20))
    # Stopped before the read-back could find the chunk that was not
    # programmed: sector 0 must be erased again all the same.
    seeds["programs_nothing_then_sigint_at_the_read_back"] = image(
        SEAL, 0x32000 + 5000, "programs_nothing", "program", 1, 1, 1, interrupt="SIGINT", at=send_of(read_back, 3))
    seeds["sigint_kept_path_programs"] = image(BOOTLOADER | SEAL, 0x39000 + 800, interrupt="SIGINT",
                                               at=send_of(BEFORE_ERASE_KEPT + EXCHANGE, 2))
    return seeds


# fuzz_minisign_files ---------------------------------------------------------
# The genuine key and signatures of the target, made by minisign 0.11 over its
# message, and each of them broken in one way a refusal names.

MINISIGN_KEY = (b"untrusted comment: minisign public key E6ADED1B8D2D9982\n"
                b"RWSCmS2NG+2t5sdLuzGMHUavZ5z9n84+efCl8OL2HL9itFAGq22jr0gr\n")
MINISIGN_ED = (b"untrusted comment: signature from minisign secret key\n"
               b"RUSCmS2NG+2t5uzexh0xgyewO0fv6vtoaHBuI2jkdKmxUjSVihfqHaTvpoX+/LHmqIpE7vuQz8jHdGsdmWqA/2FY+2pB2ygUcwE=\n"
               b"trusted comment: release 1.2\n"
               b"cPcVBrIJFgWcbUY6hefFh5oc3iBr76hYwjzHPQ4n4DMG+vzILE878NB+chzEvjV5Om8p9p/gBR0g2+fg3fh6Bg==\n")
MINISIGN_LEGACY = (b"untrusted comment: signature from minisign secret key\n"
                   b"RWSCmS2NG+2t5nI9pTpaLM/Pv1bKvOLnwrHErIbfzhnwpatw6i8bLZe4+Oyl/gsPPuBtMip0oRUQy+49OVMLEe5DCPyv5HnreAw=\n"
                   b"trusted comment: legacy 1.0\n"
                   b"pcuvIvXk22vAT+ONVGkblZmVnLCrNa2LBfdmRE3BkAeKWhYWLJp2wuPiWqz7UOrfpFzjUHqX+hiAnEBspAQqBA==\n")
AS_KEY, AS_SIGNATURE = b"\x01", b"\x00"


def minisign_seeds():
    key, ed = MINISIGN_KEY, MINISIGN_ED
    return {
        "key_genuine": AS_KEY + key,
        "key_crlf": AS_KEY + key.replace(b"\n", b"\r\n"),
        "key_no_final_lf": AS_KEY + key[:-1],
        "key_other_id": AS_KEY + key.replace(b"RWSC", b"RWSD"),
        "key_bad_padding": AS_KEY + key.replace(b"0gr\n", b"0g=\n"),
        "sig_prehashed": AS_SIGNATURE + ed,
        "sig_legacy": AS_SIGNATURE + MINISIGN_LEGACY,
        "sig_crlf": AS_SIGNATURE + ed.replace(b"\n", b"\r\n"),
        "sig_comment_edited": AS_SIGNATURE + ed.replace(b"release 1.2", b"release 1.3"),
        "sig_flipped_byte": AS_SIGNATURE + ed.replace(b"RUSCmS2NG+2t5uze", b"RUSCmS2NG+2t5uzf"),
        "sig_truncated": AS_SIGNATURE + ed[:120],
        "sig_unprintable_comment": AS_SIGNATURE + ed.replace(b"release 1.2", b"release\x011.2"),
        "sig_unknown_algorithm": AS_SIGNATURE + ed.replace(b"\nRUSC", b"\nRVSC"),
        "sig_cr_inside": AS_SIGNATURE + ed.replace(b"release 1.2", b"release\r1.2"),
        "empty": AS_SIGNATURE,
    }


# Inputs found by fuzzing rather than made here are named found_* and kept as
# they are, as regression inputs.
FOUND_PREFIX = "found_"


def write(target, seeds):
    folder = HERE / "corpus" / target
    folder.mkdir(parents=True, exist_ok=True)
    for old in folder.iterdir():
        if not old.name.startswith(FOUND_PREFIX):
            old.unlink()
    for name, data in seeds.items():
        (folder / name).write_bytes(data)


if __name__ == "__main__":
    write("fuzz_device_replies", device_replies_seeds())
    write("fuzz_image_file", image_file_seeds())
    write("fuzz_update", update_seeds())
    write("fuzz_minisign_files", minisign_seeds())
