# Loss against offered rate for each receiver, one panel per datagram size.
# gnuplot -e "data='loss.dat'; output='loss.png'; names='plugin recv'; sizes='1400 4000'" plot_loss.gp
# `names` are the receivers in the order of loss.dat's columns, `sizes` its
# blocks; "?" marks a step a receiver did not reach.
set terminal pngcairo size 1200,460 font ",10"
set output output
set datafile missing "?"
set multiplot layout 1,words(sizes)
set logscale x
set xrange [8000:2500000]
set xlabel "offered datagrams/s"
set ylabel "loss % (median of the runs)"
set yrange [-2:100]
set grid
set key top left
do for [block=1:words(sizes)] {
  set title word(sizes, block)."-byte datagrams"
  plot for [i=1:words(names)] data index (block - 1) using 1:(column(i + 1)) \
       with linespoints lw 2 title word(names, i)
}
unset multiplot
