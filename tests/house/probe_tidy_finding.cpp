// A probe for house.tidy's checks: a mistake that bugprone-* must report.
int probe_tidy_finding(int x)
{
    if (x > 0);
    return x;
}
