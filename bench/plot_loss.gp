# Loss against offered rate for each receiver, one panel per datagram size.
# gnuplot -e "data='loss.dat'; output='loss.png'" plot_loss.gp
set terminal pngcairo size 1100,450 font ",10"
set output output
set multiplot layout 1,2
set logscale x
set xlabel "offered datagrams/s"
set ylabel "loss %"
set yrange [-2:100]
set grid
set key top left
do for [block=0:1] {
  set title (block == 0 ? "1400-byte datagrams" : "4000-byte datagrams")
  plot data index block using 1:2 with linespoints lw 2 title "plug-in (our proactor)", \
       data index block using 1:3 with linespoints lw 2 title "recv() loop", \
       data index block using 1:4 with linespoints lw 2 title "plug-in, ACE AIOCB proactor"
}
unset multiplot
