import unittest

from textstats import average_word_length, word_count


class WordCountTest(unittest.TestCase):
    def test_spaces(self):
        self.assertEqual(word_count("the quick brown fox"), 4)

    def test_empty(self):
        self.assertEqual(word_count(""), 0)
        self.assertEqual(average_word_length("   "), 0.0)

    def test_lines_and_tabs_separate_words(self):
        self.assertEqual(word_count("one two\nthree\tfour"), 4)
        self.assertEqual(average_word_length("ab\ncd"), 2.0)


if __name__ == "__main__":
    unittest.main()
