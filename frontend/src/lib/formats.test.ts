import { describe, expect, it } from 'vitest';
import { formatDateTime, formatMoneyCent, formatSize, formatSpeed, percentOfBytes } from './formats';

describe('size format', () => {
  it.each([
    ['none', undefined, '--'],
    ['null', null, '--'],
    ['zero', 0, '0.00 B'],
    ['below a kilobyte', 1023, '1023.00 B'],
    ['1536 bytes', 1536, '1.50 KB'],
    ['exactly one megabyte', 1024 * 1024, '1.00 MB'],
    ['terabytes stay terabytes', 5 * 1024 ** 5, '5120.00 TB'],
    ['not a number', Number.NaN, '--'],
  ])('%s', (_name, input, expected) => {
    expect(formatSize(input as number | null | undefined)).toBe(expected);
  });
});

describe('speed format', () => {
  it.each([
    ['none', undefined, '0 B/s'],
    ['zero', 0, '0 B/s'],
    ['bytes', 512, '512.00 B/s'],
    ['megabytes', 3 * 1024 * 1024, '3.00 MB/s'],
  ])('%s', (_name, input, expected) => {
    expect(formatSpeed(input)).toBe(expected);
  });
});

describe('date and time format', () => {
  it.each([
    ['none', null, '--'],
    ['invalid text', 'not a date', '--'],
    ['local time of a date', new Date(2024, 0, 2, 3, 4, 59), '2024-01-02 03:04'],
    ['milliseconds', new Date(2023, 11, 31, 23, 59).getTime(), '2023-12-31 23:59'],
  ])('%s', (_name, input, expected) => {
    expect(formatDateTime(input)).toBe(expected);
  });
});

describe('money in cents', () => {
  it.each([
    ['not a number', 'abc', {}, '-'],
    ['NaN', Number.NaN, {}, '-'],
    ['zero', 0, {}, '¥0.00'],
    ['whole yuan', 1200, {}, '¥12.00'],
    ['negative', -50, {}, '-¥0.50'],
    ['rounded to whole cents', 12.6, {}, '¥0.13'],
    ['at the cap', 1_000_000_000, {}, '¥10000000.00'],
    ['above the cap', 1_000_000_001, {}, '¥9,999,999+'],
    ['far below the cap', -5_000_000_000, {}, '-¥9,999,999+'],
    ['without symbol', 2345, { symbol: '' }, '23.45'],
  ])('%s', (_name, input, options, expected) => {
    expect(formatMoneyCent(input, options)).toBe(expected);
  });
});

describe('percent of bytes', () => {
  it.each([
    ['no total', 5, 0, 0],
    ['floored', 999, 1000, 99],
    ['complete', 1000, 1000, 100],
    ['over the total is clamped', 1500, 1000, 100],
    ['negative is clamped', -5, 1000, 0],
  ])('%s', (_name, done, total, expected) => {
    expect(percentOfBytes(done, total)).toBe(expected);
  });
});
