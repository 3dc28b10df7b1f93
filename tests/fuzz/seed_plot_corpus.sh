#!/usr/bin/env bash
# Seeds for fuzz_pcl (PCL with HP-GL/2 sections) and fuzz_hpgl (plot
# streams); the first byte of each sets the size of the pieces fed.
#   tests/fuzz/seed_plot_corpus.sh pcl-seeds/ hpgl-seeds/
#   build-fuzz/tests/fuzz/fuzz_pcl -max_total_time=300 pcl-work/ pcl-seeds/
#   build-fuzz/tests/fuzz/fuzz_hpgl -max_total_time=300 hpgl-work/ hpgl-seeds/
set -euo pipefail
pcl=${1:?PCL seed folder}
plot=${2:?plot seed folder}
mkdir -p "$pcl" "$plot"
printf '\x07\x1bEBefore\x1b*p300x600Y\x1b%%1BPD;PR300,0;PU;\x1b%%1AAfter\x1b*p300x1200Y\x1b*c0T\x1b*c1440x1440Y\x1b%%0BIN;PA0,0;PD1016,0;PU;\x1b%%0ALast\x1bE' > "$pcl/1"
printf '\x10\x1bE\x1b*c1K\x1b*c1L\x1b*c720x720Y\x1b%%0BIN;SP1;PW0.5;CI500;PM0;PD100,100,200,0;PM2;FT3,20,45;FP;EP;DT*,1;LBHi*LO5;SD2,1,4,20;LBx\x03\x1b%%0A text \x1bE' > "$pcl/2"
printf '\x21\x1bE\x1b%%1BIN;RF1,2,2,1,0,0,1;FT11,1;RR100,100;FT10,30;WG100,0,90;PE<=_\xff\xc0\xc4;AT10,10,20,0;LA1,4,2,2;IW0,0,500,500;PD1,1;PU;LM1;LB\x00A\x00\x03SV1,50;TR0;RA10,10;\x1b%%1AX\x1bE' > "$pcl/3"
printf '\x05IN;SP1;PA0,0;PD1016,0;PU;LT2,4,1;PD1016,1016;PU;CI100;AA0,0,90;PE7<=_`;CF3,2;SI1,1;LBAB\r\nCD\x03' > "$plot/1"
printf '\x30IN;SC0,100,0,100,1;IP0,0,2032,1016;RT10,10,20,0;BZ1,2,3,4,5,6;EA10,10;RQ5,5;FT21,3;RR10,10;NP4;RF2,3,3,1,2,3,0,1,2,3,0,1;FT11,2;WG50,0,360;DR1,1;LB\x0eab\x0f\x03' > "$plot/2"
printf '\x09\x1bE\x1b%%0BIN;RO90;SP1;SMX;PA0,0;PD4000,0;RO180;PR100,100;SM;SD1,269;LBX\xbb\x03RO270;LBY\x03\x1b%%0A\x1bE\x1b*s1T\x1b*s0I\x1b*s1M\x1b*s7X' > "$pcl/4"
printf '\x0b\x1b.(\x1b.I81;;17:\x1b.N;19:\x1b.@;0:IN;RO90;IP;SC0,10,0,10;SM*;PA1,1,2,2;PD3,3;RO270;PU;\x1b.)' > "$plot/3"
