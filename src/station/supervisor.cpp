// The station's loop: look at the bus, start a run per port as the port's
// states say, read each run's output into its row, and end with a summary.
#include "station/supervisor.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <ctime>
#include <iterator>
#include <memory>
#include <string>
#include <vector>
#include <poll.h>
#include <unistd.h>

#include "device/identities.h"
#include "ledger/pause.h"
#include "device/usb_connection.h"
#include "common/shown_word.h"
#include "common/version.h"
#include "station/child.h"
#include "station/image_stamp.h"
#include "process/die_by_signal.h"
#include "hold/no_device.h"
#include "station/labels.h"
#include "station/metrics.h"
#include "station/plain_lines.h"
#include "station/port_set.h"
#include "station/port_states.h"
#include "station/run_report.h"
#include "station/run_verdict.h"
#include "station/station_input.h"
#include "station/station_out.h"
#include "station/station_signals.h"
#include "station/station_view.h"

namespace {

// Descriptors only, five looks a second: a device plugged in is seen within
// 200 ms, and an idle station costs next to nothing.
constexpr uint32_t look_ms = 200;
// The live view redraws at most ten times a second.
constexpr uint32_t redraw_ms = 100;
constexpr size_t read_chunk_bytes = 4096;
constexpr uint64_t no_deadline = UINT64_MAX;
// Linux numbers at most 64 USB buses, and gives a bus's devices addresses 1
// to 127 (the root hub's included): no host attaches more devices, so a
// station can take every one attached.
constexpr size_t usb_buses_max = 64;
constexpr size_t bus_addresses_max = 127;
constexpr size_t station_devices_max = usb_buses_max * bus_addresses_max;
// Runs start this far apart: each one's library context enumerates every USB
// device through udev as it starts, and 32 at the same instant are a burst
// for nothing. Under umockdev's preload, contexts started in the same moment
// by two processes now and then fail to get their udev monitor ("flash ctx
// err"), which this spacing keeps clear of. 32 runs: 0.3 s for the last.
constexpr uint32_t start_gap_ms = 10;

struct station_port {
    usb_port port;
    port_row row;
    port_track track;
    bool allowed = false;
    bool seen = false;    // in the last look
    bool anew = false;    // at another bus address than the look before saw there
    uint8_t address = 0;  // the bus address the last look saw there; 0: none yet
    bool due = false;     // taken: its run starts at the next start slot
    station_child child;
    run_report report;
    run_outcome outcome = run_outcome::none;
    uint64_t started_ms = 0;
    const char *said_phase = "";  // the phase of the last plain line
    int said_tens = 0;            // the tens of its last percent line
};

struct station {
    bool watch = false;
    station_input in;
    child_words words{};
    station_view view;
    std::vector<station_port> ports;  // in port order
    std::vector<found_device> found = std::vector<found_device>(station_devices_max);
    std::vector<pollfd> fds;
    std::vector<station_port *> fds_of;
    // --all takes what the first look that finds a device finds, nothing
    // after; with --wait it looks until then, or until this deadline.
    bool looked = false;
    uint64_t wait_until_ms = 0;
    size_t untaken = 0;  // the most devices a look found with no room left for them
    uint64_t next_look_ms = 0, drawn_ms = 0, next_start_ms = 0;
    bool dirty = false;
    uint32_t signals_passed = 0;
    unsigned updated = 0, failed = 0, busy = 0;
    station_metrics metrics;
    const char *image = nullptr;
    image_stamp checked;       // the image file as it was when the station checked it
    std::string image_notice;  // said once a run refuses an image that changed
};

// Runs going on, and taken ones yet to start.
size_t running(const station &st)
{
    size_t n = 0;
    for (size_t i = 0; i < st.ports.size(); i++)
        n += st.ports[i].child.pid > 0 || st.ports[i].due ? 1 : 0;
    return n;
}

// A row's event as a plain line, or a redraw of the view.
void tell(station &st, const station_port &sp, const char *text)
{
    if (st.view.on)
        st.dirty = true;
    else
        say_port(sp.row.port, sp.row.label, text);
}

// Where the port's row is, or would go: the rows are in port order, and a
// station may hold thousands.
std::vector<station_port>::iterator row_place(station &st, const usb_port &port)
{
    return std::lower_bound(st.ports.begin(), st.ports.end(), port,
                            [](const station_port &sp, const usb_port &p) { return port_before(sp.port, p); });
}

station_port *find_port(station &st, const usb_port &port)
{
    auto at = row_place(st, port);
    return at != st.ports.end() && same_port(at->port, port) ? &*at : nullptr;
}

// The port's row, added in port order on first sight; null when the station
// holds as many ports as it can.
station_port *port_at(station &st, const usb_port &port)
{
    auto at = row_place(st, port);
    if (at != st.ports.end() && same_port(at->port, port))
        return &*at;
    if (st.ports.size() == station_devices_max)
        return nullptr;
    station_port &sp = *st.ports.insert(at, station_port{});
    sp.port = port;
    sp.allowed = port_allowed(st.in.allow, port);
    format_port(port, sp.row.port);
    snprintf(sp.row.label, sizeof sp.row.label, "%s", label_of(st.in.labels, port));
    sp.row.identity = sp.row.phase = "";
    sp.row.percent = -1;
    return &sp;
}

// The run's end, its verdict in the row already: counted, reported, and the port done.
void finish_run(station &st, station_port &sp, run_outcome outcome, uint64_t now_ms)
{
    sp.outcome = outcome;
    sp.row.look = outcome == run_outcome::ok     ? verdict_look::good
                  : outcome == run_outcome::busy ? verdict_look::plain
                                                 : verdict_look::bad;
    if (outcome == run_outcome::ok)
        st.updated++;
    else if (outcome == run_outcome::busy)
        st.busy++;
    else
        st.failed++;
    tell(st, sp, sp.row.verdict);
    port_step(&sp.track, port_event::child_ended, sp.allowed, 0, now_ms);
}

void start_run(station &st, station_port &sp, uint64_t now_ms)
{
    sp.report = run_report{};
    sp.outcome = run_outcome::none;
    sp.started_ms = now_ms;
    sp.row.verdict[0] = '\0';
    sp.row.look = verdict_look::plain;
    sp.row.elapsed_ms = 0;
    sp.row.phase = "";
    sp.row.percent = -1;
    sp.said_phase = sp.row.phase;
    sp.said_tens = 0;
    char why[verdict_bytes_max - sizeof "FAILED: " + 1];
    if (start_child(st.words, sp.row.port, sp.row.label, &sp.child, why, sizeof why) < 0) {
        snprintf(sp.row.verdict, sizeof sp.row.verdict, "FAILED: %s", why);
        // Nothing reached the device.
        metrics_run_ended(&st.metrics, sp.row.port, run_result::refused, 0, unix_now_ms());
        finish_run(st, sp, run_outcome::failed, now_ms);
    }
}

void on_look(station &st, station_port &sp, uint64_t now_ms)
{
    port_event e = !sp.seen ? port_event::not_seen : sp.anew ? port_event::seen_anew : port_event::seen;
    port_action a = port_step(&sp.track, e, sp.allowed, st.watch ? settle_ms : 0, now_ms);
    sp.due = sp.due || a == port_action::start;
    metrics_port_seen(&st.metrics, sp.row.port, sp.row.label, sp.track.state, sp.allowed);
    if (a == port_action::ignore) {
        sp.outcome = run_outcome::ignored;
        snprintf(sp.row.verdict, sizeof sp.row.verdict, "ignored");
        tell(st, sp, "ignored");
    }
}

// One look at the bus. Its identities show in the rows; --watch takes a port
// through its states, --all takes what the first look to find any finds.
void look(station &st, uint64_t now_ms)
{
    int listed = bus_watch_list(VENDOR_ID, st.found.data(), st.found.size());
    bool taking = st.watch || !st.looked;
    for (size_t i = 0; i < st.ports.size(); i++) {
        st.ports[i].seen = false;
        st.ports[i].row.identity = "";
    }
    size_t untaken = 0;
    for (int i = 0; i < listed; i++) {
        const found_device &f = st.found[static_cast<size_t>(i)];
        const char *name = identity_name(f.product_id);
        if (name == nullptr)
            continue;
        station_port *sp = taking ? port_at(st, f.port) : find_port(st, f.port);
        untaken += sp == nullptr && taking ? 1 : 0;
        if (sp == nullptr)
            continue;
        sp->seen = true;
        sp->anew = sp->address != 0 && sp->address != f.address;
        sp->address = f.address;
        sp->row.identity = name;
    }
    st.untaken = std::max(st.untaken, untaken);
    for (size_t i = 0; i < st.ports.size() && taking; i++)
        on_look(st, st.ports[i], now_ms);
    st.looked = !st.ports.empty() || now_ms >= st.wait_until_ms;
    st.dirty = st.dirty || st.view.on;
}

// A step of the run's progress: the phase, and a line per ten percent.
void on_step(station &st, station_port &sp)
{
    sp.row.phase = sp.report.phase;
    sp.row.percent = sp.report.percent;
    if (sp.said_phase != sp.row.phase) {
        sp.said_phase = sp.row.phase;
        sp.said_tens = 0;
        tell(st, sp, sp.row.phase);
    }
    if (sp.row.percent >= 10 && sp.row.percent / 10 > sp.said_tens) {
        sp.said_tens = sp.row.percent / 10;
        char text[40];
        snprintf(text, sizeof text, "%s %d%%", sp.row.phase, sp.row.percent);
        tell(st, sp, text);
    }
}

// Each run is pinned to the digest of the image the station checked: a file
// put in its place is refused by every run, and the station says once why,
// for its rows say only that each run was refused.
void tell_image_changed(station &st)
{
    if (!st.image_notice.empty() || same_stamp(st.checked, stamp_of(st.image)))
        return;
    st.image_notice = std::string("File ") + shown(st.image).text +
                      " changed after the station checked it: every run refuses it; restart the station to write "
                      "the new one";
    if (st.view.on)
        st.dirty = true;
    else
        say(st.image_notice.c_str());
}

// Every event the run has sent so far, each step into the row.
void read_run_events(station &st, station_port &sp)
{
    char buf[read_chunk_bytes];
    ssize_t got;
    while (sp.child.events >= 0 && (got = read_events(&sp.child, buf, sizeof buf)) > 0) {
        for (size_t at = 0; at < static_cast<size_t>(got);) {
            bool stepped = false;
            at += read_report(&sp.report, buf + at, static_cast<size_t>(got) - at, &stepped);
            if (stepped)
                on_step(st, sp);
        }
    }
}

// Everything the run has written so far, its output into its log; at its
// end, the verdict. The run writes its last event before it ends, so the
// end of its output finds every event in the pipe.
void drain_run(station &st, station_port &sp)
{
    read_run_events(st, sp);
    char buf[read_chunk_bytes];
    ssize_t got;
    // The output only goes to the log, which read_child writes.
    while ((got = read_child(&sp.child, buf, sizeof buf)) > 0) {
    }
    if (got != 0)
        return;
    read_run_events(st, sp);
    run_end end = reap_child(&sp.child);
    uint64_t now = ::now_ms();
    sp.row.elapsed_ms = static_cast<uint32_t>(now - sp.started_ms);
    run_outcome outcome = end_verdict(end, sp.report, sp.row.elapsed_ms, sp.row.verdict, sizeof sp.row.verdict);
    run_result counted = counted_result(shell_status(end), sp.report);
    metrics_run_ended(&st.metrics, sp.row.port, counted, sp.row.elapsed_ms, unix_now_ms());
    finish_run(st, sp, outcome, now);
    if (counted == run_result::refused)
        tell_image_changed(st);
}

// Each signal that came is passed on to every run, which stops by its own rules.
void pass_signals(station &st)
{
    for (; st.signals_passed < station_signal_count(); st.signals_passed++) {
        for (size_t i = 0; i < st.ports.size(); i++)
            signal_child(st.ports[i].child, station_last_signal());
    }
}

// Waits for output from the runs, a signal, or the next look or redraw.
void wait_for_runs(station &st, uint64_t now_ms)
{
    // Each run's output and, until their end, its events.
    st.fds.clear();
    st.fds_of.clear();
    for (station_port &sp : st.ports) {
        if (sp.child.pid > 0) {
            st.fds_of.push_back(&sp);
            st.fds.push_back(pollfd{sp.child.out, POLLIN, 0});
        }
        if (sp.child.pid > 0 && sp.child.events >= 0) {
            st.fds_of.push_back(&sp);
            st.fds.push_back(pollfd{sp.child.events, POLLIN, 0});
        }
    }
    // The output, while anything waits for it: the loop goes on meanwhile.
    if (out_waiting()) {
        st.fds_of.push_back(nullptr);
        st.fds.push_back(pollfd{out_poll_fd(), POLLOUT, 0});
    }
    nfds_t n = st.fds.size();
    // After a stop there is no look to come: only the runs' output, their
    // ends and the view's clock wake the station, however long a run takes.
    uint64_t until = station_stop_signal() == 0 ? st.next_look_ms : no_deadline;
    for (size_t i = 0; i < st.ports.size(); i++)
        until = st.ports[i].due ? std::min(until, st.next_start_ms) : until;
    if (st.view.on && (st.dirty || n > 0))
        until = std::min(until, st.drawn_ms + redraw_ms);
    uint64_t ms = until > now_ms ? until - now_ms : 0;
    timespec wait = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
    if (ppoll(st.fds.data(), n, until == no_deadline ? nullptr : &wait, station_open_mask()) <= 0)
        return;
    for (nfds_t i = 0; i < n; i++) {
        if (st.fds[i].revents != 0 && st.fds_of[i] != nullptr && st.fds_of[i]->child.pid > 0)
            drain_run(st, *st.fds_of[i]);
    }
    out_flush();
}

void draw(station &st, uint64_t now_ms, bool force)
{
    // A frame goes out whole after the one before it: while the terminal
    // takes none, the next drawing waits, and shows the latest rows.
    if (!st.view.on || out_waiting() || (!force && now_ms < st.drawn_ms + redraw_ms))
        return;
    station_view &v = st.view;
    // The view holds as many rows as a terminal could show; the summary
    // names every port whatever it held.
    size_t shown = std::min(st.ports.size(), std::size(v.rows));
    for (size_t i = 0; i < shown; i++) {
        v.rows[i] = st.ports[i].row;
        if (st.ports[i].child.pid > 0)
            v.rows[i].elapsed_ms = static_cast<uint32_t>(now_ms - st.ports[i].started_ms);
    }
    v.count = shown;
    v.updated = st.updated;
    v.failed = st.failed;
    v.busy = st.busy;
    v.running = static_cast<unsigned>(running(st));
    bool waiting = st.watch && v.running == 0 && station_stop_signal() == 0;
    v.waiting = waiting ? &st.in.allow : nullptr;
    v.notice = st.image_notice.empty() ? nullptr : st.image_notice.c_str();
    view_draw(&v);
    st.drawn_ms = now_ms;
    st.dirty = false;
}

// The next run taken, once its slot has come; after a stop, none.
void start_due(station &st, uint64_t now_ms)
{
    for (size_t i = 0; i < st.ports.size(); i++) {
        station_port &sp = st.ports[i];
        if (sp.due && station_stop_signal() != 0)
            sp.due = false;
        if (!sp.due || now_ms < st.next_start_ms)
            continue;
        sp.due = false;
        start_run(st, sp, now_ms);
        st.next_start_ms = now_ms + start_gap_ms;
    }
}

bool finished(const station &st)
{
    bool taking = station_stop_signal() == 0 && (st.watch || !st.looked);
    return !taking && running(st) == 0;
}

void run_station(station &st)
{
    while (!finished(st)) {
        uint64_t now = ::now_ms();
        if (now >= st.next_look_ms && station_stop_signal() == 0) {
            look(st, now);
            st.next_look_ms = now + look_ms;
        }
        start_due(st, now);
        if (finished(st))
            break;
        wait_for_runs(st, now);
        pass_signals(st);
        draw(st, ::now_ms(), false);
        metrics_tick(&st.metrics, ::now_ms());
    }
}

// --ports named none of the ports that held a device.
bool no_port_allowed(const station &st)
{
    return !st.in.allow.every &&
           std::none_of(st.ports.begin(), st.ports.end(), [](const station_port &sp) { return sp.allowed; });
}

// "N updated, M failed" (", K busy" for ports another station held), then
// each failed port with its label and verdict; before it, what the station
// could not take, or that it found nothing, or nothing at --ports.
void summary(const station &st, const char *ports_list)
{
    out_keep_all();
    char text[80];
    if (st.untaken > 0) {
        snprintf(text, sizeof text, "%zu devices not taken: a station holds at most %zu ports", st.untaken,
                 station_devices_max);
        say(text);
    }
    if (no_port_allowed(st))
        say(("No device at --ports " + std::string(ports_list) + "; attached: " + attached_text()).c_str());
    else if (!st.watch && st.ports.empty())
        say("no device found");
    snprintf(text, sizeof text, "%u updated, %u failed", st.updated, st.failed);
    if (st.busy > 0)
        snprintf(text + strlen(text), sizeof text - strlen(text), ", %u busy", st.busy);
    say(text);
    for (size_t i = 0; i < st.ports.size(); i++) {
        const station_port &sp = st.ports[i];
        if (sp.outcome == run_outcome::failed)
            say_port(sp.row.port, sp.row.label, sp.row.verdict);
    }
}

int supervise(const station_words &opt, bool watch)
{
    std::unique_ptr<station> st = std::make_unique<station>();
    st->watch = watch;
    if (read_station_input(opt, &st->in) < 0)
        return -1;
    st->words = child_words{opt.image,   opt.wait_s,       opt.result_path, opt.log_dir, opt.sha256,
                            opt.station, opt.changed_only, opt.skip_blank,  opt.trust};
    st->metrics.signature_key_id = opt.signature_key_id;
    if (metrics_begin(&st->metrics, opt.metrics_path, ZIMFLASH_VERSION, opt.image_sha256) < 0)
        return -1;
    st->image = opt.image;
    st->checked = stamp_of(opt.image);
    fflush(stdout);
    station_signals_catch();
    out_begin(STDOUT_FILENO);
    allow_open_files_for_runs();
    if (bus_watch_open() < 0) {
        metrics_end(&st->metrics);
        return -1;
    }
    view_open(&st->view);
    if (!watch)
        st->wait_until_ms = ::now_ms() + uint64_t{opt.wait_s} * 1000;
    run_station(*st);
    bus_watch_close();
    out_drain();
    if (st->view.on) {
        // The summary below says what the totals line would.
        st->view.totals = false;
        draw(*st, ::now_ms(), true);
        view_close(&st->view);
    }
    metrics_end(&st->metrics);
    summary(*st, opt.ports_list);
    out_drain();
    if (station_stop_signal() != 0)
        die_by_signal(station_stop_signal());
    return st->updated > 0 && st->failed == 0 && st->untaken == 0 ? 0 : -1;
}

}  // namespace

int run_station(const station_words &words, bool watch)
{
    return supervise(words, watch);
}
