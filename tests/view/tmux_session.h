// A real terminal for tests: a detached tmux session on a server of its own,
// whose screen is read back as text. For the station's live view and for any
// test that runs the tool in a terminal.
#pragma once

#include <functional>
#include <string>
#include <vector>

// Runs argv (argv[0] looked up in PATH) with standard input from /dev/null;
// returns its standard output, and its exit status in *status (-1 when it did
// not exit normally).
std::string run_capture(const std::vector<std::string> &argv, int *status);

// One session, with a name no other test uses, on its own server (tmux -S),
// so that tests side by side never see one another's windows. The server
// goes when the session does.
struct tmux_session {
    std::string name;
    bool started = false;

    // Starts `sh -c COMMAND` in a cols x rows window, as the tmux of
    // TMUX_PROGRAM finds it, without any user's tmux configuration. The
    // server takes this process's environment; TERM in the window is tmux's
    // default-terminal.
    bool start(int cols, int rows, const std::string &command);
    // The screen as text, one line per row, trailing blanks dropped; with
    // history, the lines scrolled off the top come first; with looks, each
    // change of colour or bold as the escape sequence that makes it.
    std::string capture(bool with_history = false, bool with_looks = false) const;
    // Changes the window's width; the program in it gets SIGWINCH.
    bool resize(int cols) const;
    // Types keys into the window, as tmux's send-keys names them ("C-c").
    bool send_keys(const std::string &keys) const;
    // Captures until done(screen) holds, a bounded number of times (see the
    // .cpp); returns the last screen in *screen and whether done held.
    bool wait_for(const std::function<bool(const std::string &)> &done, std::string *screen) const;
    void kill();
    ~tmux_session() { kill(); }
};
