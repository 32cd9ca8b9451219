"""A small logger, the software under test of brannoc-testing(7)'s example: reads a bench
supply's voltage over SCPI (pyvisa) and a meter's power over Modbus RTU (pymodbus) and prints a
CSV row "volts,watts" per reading. A reading that does not come in time is left empty, and the
logger goes on.

    python3 logger.py --supply /dev/ttyUSB0 --meter /dev/ttyUSB1 --count 10 --every 1
"""

import argparse
import time

import pyvisa
from pymodbus.client import ModbusSerialClient
from pymodbus.constants import Endian
from pymodbus.payload import BinaryPayloadDecoder

METER_ID = 7


def read_volts(supply):
    try:
        return float(supply.query("MEAS:VOLT?"))
    except pyvisa.errors.VisaIOError:
        return None


def read_watts(meter):
    reply = meter.read_holding_registers(0, 2, slave=METER_ID)
    if reply.isError():
        return None
    decoder = BinaryPayloadDecoder.fromRegisters(reply.registers, byteorder=Endian.Big,
                                                 wordorder=Endian.Big)
    return decoder.decode_32bit_float()


def cell(value, digits):
    return "" if value is None else f"{value:.{digits}f}"


def main():
    options = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    options.add_argument("--supply", required=True, help="the supply's serial device")
    options.add_argument("--meter", required=True, help="the meter's serial device")
    options.add_argument("--count", type=int, default=1, help="readings to take")
    options.add_argument("--every", type=float, default=1.0, help="seconds between readings")
    arguments = options.parse_args()

    supply = pyvisa.ResourceManager("@py").open_resource(
        f"ASRL{arguments.supply}::INSTR", baud_rate=9600, read_termination="\n",
        write_termination="\n", timeout=500)
    # Parity N: the meter is wired 8N1. Not strict about the time between characters, which
    # says nothing on a USB adapter or a pseudo-terminal.
    meter = ModbusSerialClient(port=arguments.meter, baudrate=19200, parity="N", timeout=1,
                               strict=False)
    if not meter.connect():
        raise SystemExit(f"cannot open the meter at {arguments.meter}")
    try:
        for reading in range(arguments.count):
            if reading:
                time.sleep(arguments.every)
            print(f"{cell(read_volts(supply), 3)},{cell(read_watts(meter), 1)}", flush=True)
    finally:
        meter.close()
        supply.close()


if __name__ == "__main__":
    main()
