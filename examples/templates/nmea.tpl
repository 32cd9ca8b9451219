${begin}BRXDR,C,{random:15.0..25.0 seed=7},C,TEMP,P,{ramp:1000.0..1020.0 step 0.5},B,PRESS{end}*{xor8}\r\n
