${begin}GPRMC,{utctime:%H%M%S.%2N},A,4807.{random:0..999 seed=1 03},N,01131.{random:0..999 seed=2 03},E,
{random:0.0..1.5 seed=3},084.4,{utcdate:%d%m%y},003.1,W,A{end}*{xor8}\r\n
${begin}GPGGA,{utctime:%H%M%S.%2N},4807.{random:0..999 seed=1 03},N,01131.{random:0..999 seed=2 03},E,
1,08,0.9,545.4,M,46.9,M,,{end}*{xor8}\r\n
