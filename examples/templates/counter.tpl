COUNT {counter:06,wrap=1000000} {date} {time:%H:%M:%S.%3N}\r\n
