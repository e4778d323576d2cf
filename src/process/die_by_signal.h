// The tool's end after a stop by signal; in a file of its own, since the unit
// tests link one that records the signal instead of dying of it.
#pragma once

// Ends the process by sig with its default action.
void die_by_signal(int sig);
