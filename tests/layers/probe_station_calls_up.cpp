// A source of the station that ends a run as the modes above it do: the link
// of the station room alone must fail on it.
int end_run(int ret, const char *interrupted_line);

int probe_station_calls_up()
{
    return end_run(0, nullptr);
}
