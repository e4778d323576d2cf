// The run's events as JSON Lines: nlohmann-json builds each object, and each
// line goes out in one piece, so that a reader never sees half an event.
#include "cli/progress_out.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fcntl.h>

#include "common/write_whole.h"
#include "ledger/run_events.h"
#include "ledger/run_facts.h"
#include "ledger/run_words.h"
#include "ledger/say.h"

namespace {

using json = nlohmann::ordered_json;

int progress_fd = -1;

void write_event(const json &e)
{
    std::string line = e.dump(-1, ' ', false, json::error_handler_t::replace);
    line += '\n';
    // A reader that has gone costs the events, never the run.
    write_whole(progress_fd, line.data(), line.size());
}

json phase_or_null(run_phase p)
{
    return p != run_phase::none ? json(phase_word(p)) : json(nullptr);
}

json percent_or_null(int percent)
{
    return percent >= 0 ? json(percent) : json(nullptr);
}

void send_event(const run_event &e)
{
    if (e.kind == event_kind::phase)
        write_event({{"event", "phase"}, {"phase", phase_word(e.phase)}});
    else
        write_event({{"event", "percent"}, {"phase", phase_word(e.phase)}, {"percent", e.percent}});
}

bool open_for_writing(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
}

// A refused run printed one line, the reason, and touched nothing; a run
// that reached the flash may have printed none for its failure (a device
// that left mid-erase answers nothing), so its words come from where it was.
json failure_words(run_result r, event_point at, const std::string &last_line)
{
    if (r == run_result::ok)
        return nullptr;
    if (r == run_result::refused)
        return last_line;
    if (r == run_result::interrupted)
        return "interrupted";
    std::string words =
        at.phase != run_phase::none ? std::string(phase_word(at.phase)) + " failed" : result_word(run_result::failed);
    return at.percent >= 0 ? words + " at " + std::to_string(at.percent) + "%" : words;
}

}  // namespace

int progress_begin(const options &opt)
{
    progress_fd = -1;
    events_to(nullptr);
    if (opt.progress_fd < 0)
        return 0;
    if (!open_for_writing(opt.progress_fd)) {
        say_format("--progress-fd %d is not open for writing\n", opt.progress_fd);
        return -1;
    }
    progress_fd = opt.progress_fd;
    events_to(send_event);
    return 0;
}

void progress_end(int exit_status, int sig, const std::string &last_line, bool record_lost)
{
    if (progress_fd < 0)
        return;
    const run_facts &f = facts();
    run_result r = result_of(exit_status == 0, sig != 0, f);
    event_point at = record_lost ? event_point{run_phase::none, -1} : event_failure_point();
    write_event({{"event", "result"},
                 {"result", result_word(r)},
                 {"exit", exit_status},
                 {"phase", phase_or_null(at.phase)},
                 {"percent", percent_or_null(at.percent)},
                 {"device_state", state_word(state_of(f))},
                 {"failure", record_lost ? json(last_line) : failure_words(r, at, last_line)}});
    events_to(nullptr);
    progress_fd = -1;
}
