# The bench's curves as SVG, from the figures scripts/bench writes: an
# update's time against its payload with the protocol's floor beside it;
# a station's time against its devices; the updates that write less against
# a full one. gnuplot -e "figures='DIR'; out='DIR'; payload_kib=N; station_kib=N" plots.gp
set terminal svg size 720,440 dynamic font "sans,12"
set grid
set key bottom right
set style data linespoints

# update_time.dat: payload_KiB floor_s wall_s
set output out . "/update_time.svg"
set title "An update against its payload (fake libusb, real sleep)"
set xlabel "payload (KiB)"
set ylabel "time (s)"
set yrange [0:*]
plot figures . "/update_time.dat" using 1:3 title "update (wall)" pointtype 7, \
     "" using 1:2 title "floor: (exchanges + erases) x 50 ms" dashtype 2 pointtype 6

# station_time.dat: devices floor_s wall_s
set output out . "/station_time.svg"
set title sprintf("zimflash --all over N devices of %d KiB each (umockdev)", station_kib)
set xlabel "devices"
set logscale x 2
plot figures . "/station_time.dat" using 1:3 title "station (wall)" pointtype 7, \
     "" using 1:2 title "one device's floor" dashtype 2 pointtype 6
unset logscale x

# write_less.dat: "scenario" floor_s wall_s; the first row is the full update
set output out . "/write_less.svg"
set title sprintf("Writing less against a full update, %d KiB payload", payload_kib)
set xlabel ""
set ylabel "time (s)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.6 border -1
set boxwidth 0.9
set xtics rotate by -15 noenhanced
set bmargin 5
set rmargin 10
set key top left
plot figures . "/write_less.dat" using 3:xticlabels(1) title "wall", \
     "" using 2 title "floor"
