// --inspect's report, for a person or, with --json, as one JSON object of
// the same facts; nlohmann-json builds it, so the comment and the path reach
// a script whole. The verdict comes from the update's own checks.
#include "cli/inspect_mode.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>

#include "common/shown_word.h"
#include "device/image_layout.h"
#include "ledger/say.h"
#include "firmware/image.h"
#include "firmware/image_path.h"
#include "firmware/image_report.h"
#include "firmware/image_signature.h"

namespace {

using json = nlohmann::ordered_json;

// The bootloader fills flash from address 0 up to where the payload starts, so the payload's
// address is also the bootloader's size limit.
constexpr uint32_t bootloader_bytes = app_flash_addr;

struct part {
    uint32_t bytes;
    uint32_t flash_addr;
};

// Filled by inspect() and then only read by the two printers. signature_ok and seen carry a result
// only when checked_signature is set, and seen's key and comment only when seen.parsed is.
struct inspected {
    image_report image;
    bool checked_signature;
    bool signature_ok;
    signature_seen seen;
    std::string refusal;  // "" when an update would take it
};

// Takes a signed 64-bit value so that a file ending before an offset counts as empty: 10 bytes
// short gives -10, hence 0, where unsigned subtraction would wrap to a huge size.
uint32_t clamp(int64_t v, uint32_t most)
{
    return v < 0 ? 0 : v > most ? most : static_cast<uint32_t>(v);
}

// Counts the loaded bytes from flash_image_file_offset on, stopping at the bootloader's limit;
// what lies beyond that is payload_part()'s.
part bootloader_part(const image_report &r)
{
    return {clamp(int64_t{r.loaded_bytes} - flash_image_file_offset, bootloader_bytes), 0};
}

part payload_part(const image_report &r)
{
    return {clamp(int64_t{r.loaded_bytes} - app_file_offset, image_buf_bytes), app_flash_addr};
}

// Zero-padded lowercase digits without a prefix, for the JSON: 0x1A2B becomes "00001a2b". The text
// report formats its own, in uppercase with 0x.
std::string hex8(uint32_t v)
{
    char text[11];
    snprintf(text, sizeof text, "%08x", v);
    return text;
}

// The empty string means accepted to inspect() and to both printers, so a new image_refusal value
// needs a case with words here; otherwise it would fall to the last return and read as no refusal.
std::string image_refusal_text(const image_report &r)
{
    char text[160];
    switch (r.refusal) {
    case image_refusal::none: return "";
    case image_refusal::too_long:
        snprintf(text, sizeof text, "too long: %lu bytes, where an update loads at most %u",
                 static_cast<unsigned long>(r.file_bytes), image_buf_bytes);
        return text;
    case image_refusal::read_short: return "the file changed, or could not be read whole, while it was read";
    case image_refusal::trailer_wrong:
        if (!r.has_trailer)
            return "trailer wrong: the file has no room for one";
        snprintf(text, sizeof text, "trailer wrong: it holds 0x%08X, the bytes before it give 0x%08X", r.trailer,
                 r.crc_computed);
        return text;
    case image_refusal::no_payload:
        snprintf(text, sizeof text, "too short for its layout: nothing past offset 0x%X to write",
                 flash_image_file_offset);
        return text;
    }
    return "";
}

// The image's checks first, as an update makes them; the signature after.
int inspect(const options &opt, inspected *in)
{
    // Failure here means there is no report to print. An image that was read but is refused goes
    // on, its reason kept in refusal.
    if (report_image(opt.image, &in->image) < 0)
        return -1;
    in->refusal = image_refusal_text(in->image);
    in->checked_signature = opt.trust.pubkey_count > 0;
    if (in->checked_signature) {
        // Must follow report_image(), which sets the loaded_bytes that bounds the check of
        // snd_buf.
        in->signature_ok =
            verify_image_signature(opt.image, snd_buf, in->image.loaded_bytes, opt.trust, &in->seen) == 0;
        // The image's own fault wins: the signature's reason is given only when the image passed
        // its checks.
        if (in->refusal.empty() && !in->signature_ok)
            in->refusal = in->seen.refusal;
    }
    return 0;
}

// An image that ends within its bootloader is refused by an update to a
// device that already holds that bootloader: then nothing is left to write.
bool bootloader_only(const image_report &r)
{
    // Equality counts too: an image ending exactly at app_file_offset has a payload of 0 bytes.
    return r.loaded_bytes <= app_file_offset;
}

void print_text(const options &opt, const inspected &in)
{
    const image_report &r = in.image;
    part b = bootloader_part(r), p = payload_part(r);
    say_format("%s: %s bytes\n", shown(opt.image).text, std::to_string(r.file_bytes).c_str());
    say_format("boot program: %u bytes, sent to a device in boot identity\n",
               clamp(r.loaded_bytes, boot_program_bytes));
    say_format("bootloader: %u bytes for flash 0x%05X\n", b.bytes, b.flash_addr);
    say_format("payload: %u bytes for flash 0x%05X, the trailer included\n", p.bytes, p.flash_addr);
    if (r.has_trailer)
        say_format("trailer: 0x%08X, %s\n", r.trailer,
                   r.trailer == r.crc_computed ? "matches the bytes before it" : "does not match the bytes before it");
    else
        say_line("trailer: none, the file is shorter than one");
    if (r.whole)
        say_format("SHA-256: %s\n", r.sha256);
    else
        say_line("SHA-256: none, the file was not loaded whole");
    if (in.checked_signature && in.seen.parsed)
        say_format("signature: key %s, %s, trusted comment \"%s\": %s\n", in.seen.key_id,
                   in.seen.prehashed ? "ED" : "Ed", in.seen.trusted_comment, in.signature_ok ? "verified" : "refused");
    else if (in.checked_signature)
        say_line("signature: refused");
    // Added only to an accepted image; a refused one is not written whatever the device holds.
    if (in.refusal.empty() && bootloader_only(r))
        say_line("note: a device whose flash holds this bootloader already has nothing to take from it");
    if (in.refusal.empty())
        say_line("an update would accept it");
    else
        say_format("an update would refuse it: %s\n", in.refusal.c_str());
}

// A null signature means no key was given; an object with verified false means a check was made
// and failed. Fields read from the signature are null when it could not be parsed.
json signature_json(const inspected &in)
{
    if (!in.checked_signature)
        return nullptr;
    const signature_seen &s = in.seen;
    return {{"key_id", s.parsed ? json(s.key_id) : json(nullptr)},
            {"algorithm", s.parsed ? json(s.prehashed ? "ED" : "Ed") : json(nullptr)},
            {"trusted_comment", s.parsed ? json(s.trusted_comment) : json(nullptr)},
            {"verified", in.signature_ok},
            {"refusal", in.signature_ok ? json(nullptr) : json(s.refusal)}};
}

void print_json(const options &opt, const inspected &in)
{
    const image_report &r = in.image;
    part b = bootloader_part(r), p = payload_part(r);
    json o = {
        {"path", opt.image},
        {"size", r.file_bytes},
        {"boot_program_size", clamp(r.loaded_bytes, boot_program_bytes)},
        {"bootloader", {{"size", b.bytes}, {"flash_address", b.flash_addr}}},
        {"payload", {{"size", p.bytes}, {"flash_address", p.flash_addr}}},
        {"trailer",
         {{"crc32", r.has_trailer ? json(hex8(r.trailer)) : json(nullptr)},
          {"computed", r.has_trailer ? json(hex8(r.crc_computed)) : json(nullptr)},
          {"matches", r.has_trailer && r.trailer == r.crc_computed}}},
        {"sha256", r.whole ? json(r.sha256) : json(nullptr)},
        {"signature", signature_json(in)},
        {"bootloader_only", bootloader_only(r)},
        {"accepted", in.refusal.empty()},
        {"refusal", in.refusal.empty() ? json(nullptr) : json(in.refusal)},
    };
    // One line without indentation. A path may hold bytes that are not UTF-8, on which dump()
    // throws by default; replace puts U+FFFD in their place.
    say_line(o.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
}

}  // namespace

int inspect_mode(const options &opt)
{
    if (check_image_path(opt.image) < 0)
        return -1;
    static inspected in;
    if (inspect(opt, &in) < 0)
        return -1;
    if (opt.json)
        print_json(opt, in);
    else
        print_text(opt, in);
    // A refused image still gets its full report first; the -1 then becomes the exit status
    // through main().
    return in.refusal.empty() ? 0 : -1;
}
