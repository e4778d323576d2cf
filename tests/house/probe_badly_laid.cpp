// A probe for house.format: laid out against .clang-format, it must fail.
int probe_badly_laid( int x ) { if(x>0) return  x; return -x; }
